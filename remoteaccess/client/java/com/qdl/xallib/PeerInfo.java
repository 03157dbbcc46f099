package com.qdl.xallib;

public class PeerInfo {
  public String group_id;
  public String peer_id;
  public String local_ip;
  public String mapped_ip;
  public String appid;
  public short peer_status;
  public int service_port;
  public int mapped_port;
  public short nat_type;
  public boolean is_fw;
  public short network_type;
}
