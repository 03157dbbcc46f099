package com.qdl.xallib;

import java.util.List;

// The client library's Java face. instance_ must hold the receiver of the notifications before
// the library is loaded; an application overrides the notification methods.
public class XalLibJNI {
  public static XalLibJNI instance_;
  public static int retry_flag_;

  public static native int initializeCore(Object config);
  public static native int terminateCore();
  public static native int getConfig(String groupId, Object config);
  public static native int getGroupPeerList(String groupId, List<PeerInfo> peers);
  public static native int getPeerInfo(String groupId, String peerId, String appId, PeerInfo info);
  public static native int getLocalPeerList(List<PeerInfo> peers);
  public static native int getConnList(String groupId, List<ConnInfo> conns);
  public static native int connect(String groupId, String targetAppId, String peerId, ConnInfo conn);
  public static native int connect_udp(String groupId, String targetAppId, String peerId, ConnInfo conn);
  public static native int connect_ex(String groupId, String targetAppId, String peerId, int mask, ConnInfo conn);
  public static native int close(int connId, int option);
  public static native int send(int connId, byte[] data, int size, boolean encrypt);
  public static native int recv(int connId, byte[] buffer, int size, int timeoutMs);
  public static native int sendSMS(String groupId, String peerId, String text, int size);
  public static native int addGroup(Object group);
  public static native int removeGroup(String groupId);
  public static native int getGroupList(List<String> groups);

  public int groupPeerStatusNotify(PeerInfo peer) { return 0; }
  public int peerConnNotify(PeerInfo peer, int connId, char type) { return 0; }
  public int presDisconnNotify(int errorCode) { return 0; }
  public void presConnNotify() {}
  public void smsNotify(String peerId, String groupId, String text, int length) {}
  public void netChangedNotify(char networkType) {}
  public int terminateNotify() { return 0; }
}
