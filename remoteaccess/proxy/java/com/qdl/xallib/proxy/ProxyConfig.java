package com.qdl.xallib.proxy;

public class ProxyConfig {
  public char bindport_app;
  public char network_type;
  public char loglevel;
  public String logpath;
}
