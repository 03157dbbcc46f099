package com.qdl.xallib.test;

// The configuration object initializeCore and getConfig read and write.
public class CoreConfig {
  public String group_id = "", peer_id = "", presence_domain = "", stun_domain = "", log_path = "";
  public String token = "", token_secret = "", email = "", appid = "", guid = "";
  public char service_port, presence_port, stun_port, auth_type, proxyport_app;
  public int log_level, ctimeout_sec_tcp = 2, ctimeout_sec_udp = 3, ctimeout_sec_turn = 10;
}
