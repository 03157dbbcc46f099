// The client core's network step before log-in: the firewall and upload check against the
// configured STUN server, then the NAT-type detection against the server that ran the byte test.
// The core's ZRX_KVR_Stub_Main::checkNetwork is this function on its own link and configuration.
#pragma once

#include "zrx/ProxyClient.h"
#include "zrx/Records.h"
#include "zrx/StunProxy.h"

// The check's code when it fails (own.upload_speed then 30720), else the detection's result.
int zrx_check_network(ZRX_PR_Proxy_S& link, ZRX_StunProxy& stun, const ZRX_Stub_Config& config, ZRX_Peer_Info& own);
