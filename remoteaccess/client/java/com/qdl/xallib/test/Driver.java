package com.qdl.xallib.test;

import com.qdl.xallib.ConnInfo;
import com.qdl.xallib.PeerInfo;
import com.qdl.xallib.XalLibJNI;
import com.qdl.xallib.proxy.ProxyConfig;
import com.qdl.xallib.proxy.ProxyLibJNI;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;

// One application (and optionally its PC's proxy service) in a JVM, driven by lines on standard
// input; answers and notifications are lines on standard output. The tests run it as a process.
//
//   java com.qdl.xallib.test.Driver PELLACOR_PATH|- KESTRIN_PATH|-
public final class Driver {
  static synchronized void say(String line) {
    System.out.println(line);
    System.out.flush();
  }

  static final class Client extends XalLibJNI {
    @Override public int groupPeerStatusNotify(PeerInfo p) {
      say("EV status " + p.peer_id + " " + p.peer_status);
      return 0;
    }
    @Override public int peerConnNotify(PeerInfo p, int connId, char type) {
      say("EV peerconn " + p.peer_id + " " + connId + " " + (int) type);
      return 0;
    }
    @Override public int presDisconnNotify(int code) {
      say("EV presdisconn " + code);
      return 0;
    }
    @Override public void presConnNotify() { say("EV presconn"); }
    @Override public void smsNotify(String peer, String group, String text, int length) {
      say("EV sms " + peer + " " + group + " " + length + " " + text);
    }
    @Override public void netChangedNotify(char type) { say("EV netchanged " + (int) type); }
    @Override public int terminateNotify() {
      say("EV terminate");
      return 0;
    }
  }

  static final class Proxy extends ProxyLibJNI {
    @Override public void presConnNotify() { say("EV proxy-presconn"); }
    @Override public int presDisconnNotify(int code) {
      say("EV proxy-presdisconn " + code);
      return 0;
    }
  }

  // Threads that carry the launcher's name: the JVM names its own, ours keep "java".
  static int plainThreads() throws Exception {
    int n = 0;
    File[] tasks = new File("/proc/self/task").listFiles();
    if (tasks == null) return -1;
    for (File t : tasks) {
      String comm = new String(Files.readAllBytes(new File(t, "comm").toPath()), StandardCharsets.UTF_8).trim();
      if (comm.equals("java")) ++n;
    }
    return n;
  }

  static String hex(byte[] digest) {
    StringBuilder sb = new StringBuilder();
    for (byte b : digest) sb.append(String.format("%02x", b));
    return sb.toString();
  }

  static String peerText(PeerInfo p) {
    return p.peer_id + "/" + p.appid + "/fw=" + (p.is_fw ? 1 : 0) + "/" + p.local_ip + ":" + p.service_port + "/"
        + p.mapped_ip + ":" + p.mapped_port + "/status=" + p.peer_status + "/net=" + p.network_type;
  }

  public static void main(String[] args) throws Exception {
    // Without a receiver set first, a load must fail cleanly.
    final boolean receivers = System.getProperty("zrx.noinstance") == null;
    try {
      if (!args[0].equals("-")) {
        if (receivers) ProxyLibJNI.instance_ = new Proxy();
        System.load(args[0]);
      }
      if (!args[1].equals("-")) {
        if (receivers) XalLibJNI.instance_ = new Client();
        System.load(args[1]);
      }
    } catch (UnsatisfiedLinkError e) {
      say("LOADFAILED");
      return;
    }
    say("LOADED");
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String line;
    while ((line = in.readLine()) != null) {
      String[] w = line.trim().split(" ");
      String cmd = w[0];
      try {
        if (cmd.equals("quit")) break;
        run(cmd, w, line);
      } catch (Throwable e) {
        say("ERROR " + cmd + " " + e);
      }
    }
  }

  static void run(String cmd, String[] w, String line) throws Exception {
    switch (cmd) {
      case "proxy": {  // proxy BINDPORT NETTYPE LOGLEVEL LOGPATH
        ProxyConfig c = new ProxyConfig();
        c.bindport_app = (char) Integer.parseInt(w[1]);
        c.network_type = (char) Integer.parseInt(w[2]);
        c.loglevel = (char) Integer.parseInt(w[3]);
        c.logpath = w[4];
        int rc = ProxyLibJNI.startProxy_i(c);
        say("PROXY " + rc + " " + (int) ProxyLibJNI.getConfig().bindport_app + " " + ProxyLibJNI.getStatus());
        break;
      }
      case "stopproxy":
        say("STOPPROXY " + ProxyLibJNI.stopProxy() + " " + ProxyLibJNI.getStatus());
        break;
      case "proxynet":
        say("PROXYNET " + ProxyLibJNI.networkChanged(Integer.parseInt(w[1])));
        break;
      case "init": {  // init GROUP PEER APPID PRESENCE_HOST PRESENCE_PORT STUN_HOST STUN_PORT PROXYPORT SVCPORT LOGPATH
        CoreConfig c = new CoreConfig();
        c.group_id = w[1];
        c.guid = w[1];
        c.peer_id = w[2];
        c.appid = w[3];
        c.presence_domain = w[4];
        c.presence_port = (char) Integer.parseInt(w[5]);
        c.stun_domain = w[6];
        c.stun_port = (char) Integer.parseInt(w[7]);
        c.proxyport_app = (char) Integer.parseInt(w[8]);
        c.service_port = (char) Integer.parseInt(w[9]);
        c.log_path = w[10];
        c.log_level = 5;
        c.auth_type = 2;
        c.token = "token";
        say("INIT " + XalLibJNI.initializeCore(c));
        break;
      }
      case "terminate":
        say("TERMINATE " + XalLibJNI.terminateCore());
        break;
      case "config": {
        CoreConfig c = new CoreConfig();
        int rc = XalLibJNI.getConfig(w[1], c);
        say("CONFIG " + rc + " " + c.group_id + " " + c.appid + " " + (int) c.proxyport_app);
        break;
      }
      case "peers": {
        List<PeerInfo> peers = new ArrayList<>();
        int rc = XalLibJNI.getGroupPeerList(w[1], peers);
        StringBuilder sb = new StringBuilder("PEERS " + rc + " " + peers.size());
        for (PeerInfo p : peers) sb.append(" ").append(peerText(p));
        say(sb.toString());
        break;
      }
      case "peerinfo": {
        PeerInfo p = new PeerInfo();
        int rc = XalLibJNI.getPeerInfo(w[1], w[2], w[3], p);
        say("PEERINFO " + rc + " " + peerText(p));
        break;
      }
      case "connect": {  // connect GROUP APPID PEER [MASK]
        ConnInfo c = new ConnInfo();
        String peer = w[3];
        int rc = w.length > 4 ? XalLibJNI.connect_ex(w[1], w[2], peer, Integer.parseInt(w[4]), c)
                              : XalLibJNI.connect(w[1], w[2], peer, c);
        say("CONNECT " + rc + " " + c.conn_id + " " + (int) c.conn_type + " " + (c.remote_peer_id == peer));
        break;
      }
      case "conns": {
        List<ConnInfo> conns = new ArrayList<>();
        int rc = XalLibJNI.getConnList(w[1], conns);
        say("CONNS " + rc + " " + conns.size());
        break;
      }
      case "close":
        say("CLOSE " + XalLibJNI.close(Integer.parseInt(w[1]), 0));
        break;
      case "sendbytes": {  // sendbytes ID COUNT SEED
        int id = Integer.parseInt(w[1]);
        int left = Integer.parseInt(w[2]);
        Random random = new Random(Long.parseLong(w[3]));
        MessageDigest sha = MessageDigest.getInstance("SHA-256");
        byte[] chunk = new byte[65536];
        int rc = 0;
        while (left > 0) {
          int n = Math.min(left, chunk.length);
          random.nextBytes(chunk);
          sha.update(chunk, 0, n);
          int off = 0;
          while (off < n) {
            byte[] part = off == 0 ? chunk : java.util.Arrays.copyOfRange(chunk, off, n);
            rc = XalLibJNI.send(id, part, n - off, false);
            if (rc <= 0) break;
            off += rc;
          }
          if (rc <= 0) break;
          left -= n;
        }
        say("SENT " + rc + " " + left + " " + hex(sha.digest()));
        break;
      }
      case "sendbg": {  // sendbg ID: sends on a thread of its own until the link fails; SENDING once under way
        final int id = Integer.parseInt(w[1]);
        Thread t = new Thread(() -> {
          byte[] chunk = new byte[65536];
          new Random(5).nextBytes(chunk);
          boolean first = true;
          while (XalLibJNI.send(id, chunk, chunk.length, false) > 0) {
            if (first) say("SENDING");
            first = false;
          }
        });
        t.setDaemon(true);
        t.start();
        break;
      }
      case "exit":  // exit STATUS: the JVM ends with everything left running
        System.exit(Integer.parseInt(w[1]));
        break;
      case "recvbytes": {  // recvbytes ID COUNT
        int id = Integer.parseInt(w[1]);
        int left = Integer.parseInt(w[2]);
        MessageDigest sha = MessageDigest.getInstance("SHA-256");
        byte[] buf = new byte[65536];
        int rc = 0;
        while (left > 0) {
          rc = XalLibJNI.recv(id, buf, Math.min(left, buf.length), 20000);
          if (rc <= 0) break;
          sha.update(buf, 0, rc);
          left -= rc;
        }
        say("RECEIVED " + rc + " " + left + " " + hex(sha.digest()));
        break;
      }
      case "oversize": {  // sizes past the array are refused, never read or written past
        byte[] small = new byte[16];
        say("OVERSIZE " + XalLibJNI.send(Integer.parseInt(w[1]), small, 17, false) + " "
            + XalLibJNI.recv(Integer.parseInt(w[1]), small, 1 << 20, 10) + " "
            + XalLibJNI.send(Integer.parseInt(w[1]), small, -1, false));
        break;
      }
      case "inrange": {  // sizes within the array reach the interface
        byte[] small = new byte[16];
        say("INRANGE " + XalLibJNI.send(Integer.parseInt(w[1]), small, 16, false) + " "
            + XalLibJNI.recv(Integer.parseInt(w[1]), small, 16, 10));
        break;
      }
      case "sms": {  // sms GROUP PEER TEXT...
        String text = line.substring(line.indexOf(w[2]) + w[2].length() + 1);
        say("SMS " + XalLibJNI.sendSMS(w[1], w[2], text, text.getBytes(StandardCharsets.UTF_8).length));
        break;
      }
      case "addgroup": {
        GroupInfo g = new GroupInfo();
        g.group_id = w[1];
        g.guid = w[1];
        say("ADDGROUP " + XalLibJNI.addGroup(g));
        break;
      }
      case "removegroup":
        say("REMOVEGROUP " + XalLibJNI.removeGroup(w[1]));
        break;
      case "groups": {
        List<String> groups = new ArrayList<>();
        int rc = XalLibJNI.getGroupList(groups);
        say("GROUPS " + rc + " " + String.join(",", groups));
        break;
      }
      case "retry":
        XalLibJNI.retry_flag_ = Integer.parseInt(w[1]);
        say("RETRY " + XalLibJNI.retry_flag_);
        break;
      case "threads":
        say("THREADS " + plainThreads());
        break;
      case "rss": {  // RSS KB FDS: the process's resident memory and its open descriptors
        long kb = -1;
        for (String l : Files.readAllLines(new File("/proc/self/status").toPath(), StandardCharsets.UTF_8))
          if (l.startsWith("VmRSS:")) kb = Long.parseLong(l.replaceAll("[^0-9]", ""));
        String[] fds = new File("/proc/self/fd").list();
        say("RSS " + kb + " " + (fds == null ? -1 : fds.length));
        break;
      }
      default:
        say("UNKNOWN " + cmd);
    }
  }
}
