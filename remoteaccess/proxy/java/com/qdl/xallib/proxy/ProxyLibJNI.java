package com.qdl.xallib.proxy;

// The proxy service's Java face. instance_ must hold the receiver of the presence-link events
// before the library is loaded.
public class ProxyLibJNI {
  public static ProxyLibJNI instance_;
  public static int retry_flag_;

  public static native int startProxy_i(Object config);
  public static native int stopProxy();
  public static native ProxyConfig getConfig();
  public static native int getStatus();
  public static native int networkChanged(int networkType);

  public void presConnNotify() {}
  public int presDisconnNotify(int errorCode) { return 0; }
}
