// Every message class of the remote-access protocol.
#pragma once

#include "zrx/MessagesPresence.h"
#include "zrx/MessagesProxy.h"
#include "zrx/MessagesTransport.h"
