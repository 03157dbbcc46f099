package com.qdl.xallib;

public class ConnInfo {
  public int conn_id;
  public char conn_type;
  public String remote_peer_id;
}
