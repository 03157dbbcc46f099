package com.qdl.xallib.test;

// The group object addGroup reads.
public class GroupInfo {
  public String group_id, token = "", token_secret = "", email = "", guid;
  public char auth_type = 2;
}
