// The client library's Java entry points (class com.qdl.xallib.XalLibJNI): each native turns
// its Java arguments into the flat interface's structures, calls it and turns the results
// back; the seven up-calls turn the core's notifications into calls on instance_.
#include <jni.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <utility>

#include "JniSupport.h"
#include "XalApi.h"

namespace {

using namespace zrx_jni;

// Filled by JNI_OnLoad before Java calls a native and only read afterwards, so the natives and
// up-calls share it without a lock.
Kept kept;
constexpr const char* kClass = "com/qdl/xallib/XalLibJNI";
// The largest size send and recv take from Java.
constexpr uint32_t kMaxSize = 0x40000000u;

// The result is a temporary: text(env, s).c_str() stays valid through the call it is passed to,
// but must not be stored.
std::string text(JNIEnv* env, jstring s) { return to_native(env, kept, s); }

// A new PeerInfo of the structure; null when it could not be built.
jobject new_peer_info(JNIEnv* env, const Xal_i_peer_info& p);

void fill_peer_info(JNIEnv* env, jobject obj, const Xal_i_peer_info& p) {
  set_string(env, kept, obj, "group_id", p.group_id, sizeof p.group_id);
  set_string(env, kept, obj, "peer_id", p.peer_id, sizeof p.peer_id);
  set_string(env, kept, obj, "appid", p.appid, sizeof p.appid);
  set_string(env, kept, obj, "local_ip", p.local_ip, sizeof p.local_ip);
  set_string(env, kept, obj, "mapped_ip", p.mapped_ip, sizeof p.mapped_ip);
  set_short(env, obj, "peer_status", static_cast<int16_t>(p.peer_status));
  set_short(env, obj, "nat_type", static_cast<int16_t>(p.nat_type));
  set_short(env, obj, "network_type", static_cast<int16_t>(p.network_type));
  set_int(env, obj, "service_port", p.service_port);
  set_int(env, obj, "mapped_port", p.mapped_port);
  set_bool(env, obj, "is_fw", p.is_fw == 1);
}

jobject new_object(JNIEnv* env, const char* class_name) {
  jclass cls = env->FindClass(class_name);
  if (failed(env) || !cls) return nullptr;
  // The class needs a constructor without parameters; without one, or when it throws, the
  // exception is cleared and the result is null.
  jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
  jobject obj = (!failed(env) && ctor) ? env->NewObject(cls, ctor) : nullptr;
  env->DeleteLocalRef(cls);
  return failed(env) ? nullptr : obj;
}

jobject new_peer_info(JNIEnv* env, const Xal_i_peer_info& p) {
  jobject obj = new_object(env, "com/qdl/xallib/PeerInfo");
  if (obj) fill_peer_info(env, obj, p);
  return obj;
}

// ---- up-calls ----

int32_t up_group_peer_status(const Xal_i_peer_info* peer) {
  // Declared first, so it outlives the references made below and frees them on return. The core
  // gets -1 when the receiver or method is missing or Java threw, otherwise Java's own answer.
  UpCall call(kept);
  jmethodID m = call.method("groupPeerStatusNotify", "(Lcom/qdl/xallib/PeerInfo;)I");
  if (!m) return -1;
  JNIEnv* env = call.env();
  jobject info = new_peer_info(env, *peer);
  const jint res = env->CallIntMethod(kept.instance, m, info);
  return failed(env) ? -1 : res;
}

int32_t up_peer_conn(const Xal_i_peer_info* peer, uint32_t conn_id, uint16_t type) {
  UpCall call(kept);
  jmethodID m = call.method("peerConnNotify", "(Lcom/qdl/xallib/PeerInfo;IC)I");
  if (!m) return -1;
  JNIEnv* env = call.env();
  jobject info = new_peer_info(env, *peer);
  const jint res = env->CallIntMethod(kept.instance, m, info, static_cast<jint>(conn_id), static_cast<jchar>(type));
  return failed(env) ? -1 : res;
}

int32_t up_disconn(int32_t code) { return up_pres_disconn(kept, code); }

void up_conn() { up_void(kept, "presConnNotify"); }

// The ids stop at a NUL or 40 bytes, the body at a NUL or length bytes. Java also gets length
// unchanged: "hi" with length 20 arrives as "hi" and 20, and a negative length comes with an empty
// body.
void up_sms(const char* peer_id, const char* group_id, const char* sms, int32_t length) {
  UpCall call(kept);
  jmethodID m = call.method("smsNotify", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V");
  if (!m) return;
  JNIEnv* env = call.env();
  jstring peer = to_java(env, kept, peer_id, 40);
  jstring group = to_java(env, kept, group_id, 40);
  jstring body = to_java(env, kept, sms, length > 0 ? static_cast<size_t>(length) : 0);
  env->CallVoidMethod(kept.instance, m, peer, group, body, length);
  failed(env);
}

void up_net_changed(int32_t value) {
  UpCall call(kept);
  if (jmethodID m = call.method("netChangedNotify", "(C)V")) {
    // A Java char holds 16 unsigned bits, so -1 arrives as 65535.
    call.env()->CallVoidMethod(kept.instance, m, static_cast<jchar>(value & 0xFFFF));
    failed(call.env());
  }
}

int32_t up_terminate() {
  UpCall call(kept);
  if (jmethodID m = call.method("terminateNotify", "()I")) {
    call.env()->CallIntMethod(kept.instance, m);
    failed(call.env());
  }
  // What Java answered is dropped; a missing method or a thrown exception gives 0 too.
  return 0;
}

// ---- natives' helpers ----

// The configuration object's fields: texts with their place in the structure, then numbers.
struct TextField {
  const char* name;
  size_t offset, cap;
};
// #f makes the member's name the Java field's name as well. A rename on the Java side alone still
// compiles, but the field then reads as empty and is not written back.
#define ZRX_TEXT(f) \
  TextField { #f, offsetof(Xal_i_config, f), sizeof(Xal_i_config::f) }
constexpr TextField kTexts[] = {ZRX_TEXT(group_id), ZRX_TEXT(peer_id), ZRX_TEXT(presence_domain), ZRX_TEXT(stun_domain),
                                ZRX_TEXT(log_path), ZRX_TEXT(token),   ZRX_TEXT(token_secret),    ZRX_TEXT(email),
                                ZRX_TEXT(appid),    ZRX_TEXT(guid)};
#undef ZRX_TEXT
#define ZRX_CHAR(f) \
  std::pair<const char*, size_t> { #f, offsetof(Xal_i_config, f) }
// read_config and write_config access these at their offsets as uint16_t and ask Java for a char
// field, so only 16-bit members belong here.
constexpr std::pair<const char*, size_t> kChars[] = {ZRX_CHAR(service_port), ZRX_CHAR(presence_port),
                                                     ZRX_CHAR(stun_port), ZRX_CHAR(auth_type), ZRX_CHAR(proxyport_app)};
#undef ZRX_CHAR
#define ZRX_INT(f) \
  std::pair<const char*, size_t> { #f, offsetof(Xal_i_config, f) }
// Accessed as int32_t and Java int: a narrower member listed here would have its neighbour
// overwritten.
constexpr std::pair<const char*, size_t> kInts[] = {ZRX_INT(ctimeout_sec_tcp), ZRX_INT(ctimeout_sec_udp),
                                                    ZRX_INT(ctimeout_sec_turn)};
#undef ZRX_INT

void read_config(JNIEnv* env, jobject obj, Xal_i_config& c) {
  // Nothing the caller's structure held before survives. A null obj gives empty texts and zeros,
  // since the getters find no fields on it.
  c = Xal_i_config{};
  auto* base = reinterpret_cast<char*>(&c);
  for (const auto& f : kTexts) xal_copy_text(base + f.offset, f.cap, get_string(env, kept, obj, f.name));
  for (const auto& f : kChars) *reinterpret_cast<uint16_t*>(base + f.second) = get_char(env, obj, f.first);
  for (const auto& f : kInts) *reinterpret_cast<int32_t*>(base + f.second) = get_int(env, obj, f.first);
  // Handled apart from the tables because Java holds an int that is narrowed to 16 bits here:
  // 65537 would become 1.
  c.log_level = static_cast<uint16_t>(get_int(env, obj, "log_level"));
}

// The reverse of read_config over the same tables, so a field added to a table travels both ways;
// log_level has to be kept in step by hand.
void write_config(JNIEnv* env, jobject obj, const Xal_i_config& c) {
  const auto* base = reinterpret_cast<const char*>(&c);
  for (const auto& f : kTexts) set_string(env, kept, obj, f.name, base + f.offset, f.cap);
  for (const auto& f : kChars) set_char(env, obj, f.first, *reinterpret_cast<const uint16_t*>(base + f.second));
  for (const auto& f : kInts) set_int(env, obj, f.first, *reinterpret_cast<const int32_t*>(base + f.second));
  set_int(env, obj, "log_level", c.log_level);
}

// Takes over the peers array and frees it, so callers must not touch it afterwards. The local
// reference is dropped in each round; otherwise a long list could fill the reference table, which
// is released only when the native returns.
int append_peers(JNIEnv* env, jobject list, Xal_i_peer_info* peers, int count) {
  for (int i = 0; i < count; ++i) {
    jobject info = new_peer_info(env, peers[i]);
    add_to_list(env, list, info);
    if (info) env->DeleteLocalRef(info);
  }
  std::free(peers);
  return 0;
}

jint connect_with(JNIEnv* env, jstring group, jstring target_app, jstring peer, jobject conn,
                  const std::function<int(const char*, const char*, const char*, int32_t*, uint16_t*)>& fn) {
  int32_t id = 0;
  uint16_t type = 0;
  const int res = fn(text(env, group).c_str(), text(env, target_app).c_str(), text(env, peer).c_str(), &id, &type);
  // A failure leaves conn as it was. With a null conn the result still goes back, but id and type
  // are not reported.
  if (res < 0 || !conn) return res;
  jclass cls = env->GetObjectClass(conn);
  jfieldID remote = env->GetFieldID(cls, "remote_peer_id", "Ljava/lang/String;");
  env->DeleteLocalRef(cls);
  if (!failed(env) && remote) env->SetObjectField(conn, remote, peer);
  set_int(env, conn, "conn_id", id);
  set_char(env, conn, "conn_type", type);
  return res;
}

// The array's length bounds every size Java passes: nothing is read or written past it.
bool size_fits(JNIEnv* env, jbyteArray array, jint size) {
  // The cast catches negative sizes with the same comparison: -1 becomes 0xFFFFFFFF, which is
  // above 0x40000000. Size 0 passes, even for an empty array.
  if (!array || static_cast<uint32_t>(size) > kMaxSize) return false;
  return size <= env->GetArrayLength(array);
}

}  // namespace

extern "C" {

// Runs when Java loads the library. JNI_ERR makes System.loadLibrary throw, so the class does not
// get its natives without a receiver for the notifications.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  if (on_load(vm, kClass, "Lcom/qdl/xallib/XalLibJNI;", kept) != 0) return JNI_ERR;
  return JNI_VERSION_1_6;
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_initializeCore(JNIEnv* env, jobject, jobject config) {
  Xal_i_config c;
  read_config(env, config, c);
  // Zeroed first, so a callback added to the structure but not set here is null. The functions may
  // be called from threads Java does not know; UpCall attaches those.
  Xal_i_callback_struct table{};
  table.groupPeerStatusNotify = up_group_peer_status;
  table.peerConnNotify = up_peer_conn;
  table.presDisconnNotify = up_disconn;
  table.presConnNotify = up_conn;
  table.smsNotify = up_sms;
  table.netChangedNotify = up_net_changed;
  table.terminateNotify = up_terminate;
  return Xal_i_initializeCore(c, table);
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_terminateCore(JNIEnv*, jobject) { return Xal_i_terminateCore(); }

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_getConfig(JNIEnv* env, jobject, jstring group, jobject config) {
  Xal_i_config c{};
  const int res = Xal_i_getConfig(&c, text(env, group).c_str());
  if (res >= 0 && config) write_config(env, config, c);
  return res;
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_getGroupPeerList(JNIEnv* env, jobject, jstring group,
                                                                      jobject list) {
  Xal_i_peer_info* peers = nullptr;
  int count = 0;
  const int res = Xal_i_getGroupPeerList(text(env, group).c_str(), &peers, &count);
  // After a failure nothing is freed here; on success append_peers owns the array, and a positive
  // result becomes 0.
  if (res < 0) return res;
  return append_peers(env, list, peers, count);
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_getPeerInfo(JNIEnv* env, jobject, jstring group, jstring peer,
                                                                 jstring app, jobject info) {
  Xal_i_peer_info p{};
  const int res = Xal_i_getPeerInfo(text(env, group).c_str(), text(env, peer).c_str(), text(env, app).c_str(), &p);
  if (res < 0) return res;
  if (info) fill_peer_info(env, info, p);
  return res;
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_getLocalPeerList(JNIEnv* env, jobject, jobject list) {
  Xal_i_peer_info* peers = nullptr;
  int count = 0;
  const int res = Xal_i_getLocalPeerList(&peers, &count);
  if (res < 0) return res;
  return append_peers(env, list, peers, count);
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_getConnList(JNIEnv* env, jobject, jstring group, jobject list) {
  Xal_i_conn_info* conns = nullptr;
  int count = 0;
  const int res = Xal_i_getConnList(text(env, group).c_str(), &conns, &count);
  if (res < 0) return res;
  for (int i = 0; i < count; ++i) {
    jobject info = new_object(env, "com/qdl/xallib/ConnInfo");
    // An entry whose object cannot be built is left out, so the list may grow by less than count.
    if (!info) continue;
    set_int(env, info, "conn_id", conns[i].conn_id);
    set_char(env, info, "conn_type", conns[i].conn_type);
    set_string(env, kept, info, "remote_peer_id", conns[i].remote_peer_id, sizeof conns[i].remote_peer_id);
    add_to_list(env, list, info);
    env->DeleteLocalRef(info);
  }
  std::free(conns);
  return 0;
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_connect(JNIEnv* env, jobject, jstring group, jstring app,
                                                             jstring peer, jobject conn) {
  return connect_with(env, group, app, peer, conn, Xal_i_connect);
}

// _1 is JNI's spelling of an underscore: in Java this method is connect_udp, and a plain
// underscore would be read as a package or class separator.
JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_connect_1udp(JNIEnv* env, jobject, jstring group, jstring app,
                                                                  jstring peer, jobject conn) {
  return connect_with(env, group, app, peer, conn, Xal_i_connect_udp);
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_connect_1ex(JNIEnv* env, jobject, jstring group, jstring app,
                                                                 jstring peer, jint mask, jobject conn) {
  const auto fn = [mask](const char* g, const char* a, const char* p, int32_t* id, uint16_t* type) {
    // Only the mask's low 16 bits count: 0x10003 arrives as 3.
    return Xal_i_connect_ex(g, a, p, static_cast<uint16_t>(mask & 0xFFFF), id, type);
  };
  return connect_with(env, group, app, peer, conn, fn);
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_close(JNIEnv*, jobject, jint id, jint option) {
  return Xal_i_close(id, option);
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_send(JNIEnv* env, jobject, jint id, jbyteArray data, jint size,
                                                          jboolean encrypt) {
  if (!size_fits(env, data, size)) return -5;
  jbyte* bytes = env->GetByteArrayElements(data, nullptr);
  if (!bytes) return -5;
  const int res = Xal_i_send(id, bytes, static_cast<uint32_t>(size), encrypt ? 1 : 0);
  // Sending has nothing to hand back, so JNI_ABORT drops a possible copy without writing it into
  // the Java array.
  env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
  return res;
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_recv(JNIEnv* env, jobject, jint id, jbyteArray buffer, jint size,
                                                          jint timeout) {
  if (!size_fits(env, buffer, size)) return -5;
  // The VM may hand out a copy, and releasing it with mode 0 writes the whole array back, not just
  // n bytes. Java code must leave the buffer alone during a receive, or its own writes can be
  // lost.
  jbyte* bytes = env->GetByteArrayElements(buffer, nullptr);
  if (!bytes) return -5;
  const int n = Xal_i_recv(id, bytes, static_cast<uint32_t>(size), timeout);
  // Only received bytes go back; otherwise the array is left as it was.
  env->ReleaseByteArrayElements(buffer, bytes, n > 0 ? 0 : JNI_ABORT);
  return n;
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_sendSMS(JNIEnv* env, jobject, jstring group, jstring peer,
                                                             jstring sms, jint size) {
  // size counts UTF-8 bytes, not Java chars: "é" has length 1 in Java and 2 here. For a body of 5
  // bytes a size of 100 becomes 5, while a negative size goes to the core unchanged.
  const std::string body = text(env, sms);
  // The size never reaches past the text itself.
  const jint bounded = size < 0 ? size : static_cast<jint>(std::min<size_t>(static_cast<size_t>(size), body.size()));
  return Xal_i_sendSMS(text(env, group).c_str(), text(env, peer).c_str(), body.c_str(), bounded);
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_addGroup(JNIEnv* env, jobject, jobject group) {
  // Members not filled below stay zero. A null group gives empty texts and auth_type 0, and the
  // core is still called to decide the result.
  Xal_i_group_info g{};
  const auto put = [&](char* f, size_t cap, const char* name) {
    xal_copy_text(f, cap, get_string(env, kept, group, name));
  };
  put(g.group_id, sizeof g.group_id, "group_id");
  put(g.token, sizeof g.token, "token");
  put(g.token_secret, sizeof g.token_secret, "token_secret");
  put(g.email, sizeof g.email, "email");
  put(g.guid, sizeof g.guid, "guid");
  g.auth_type = get_char(env, group, "auth_type");
  return Xal_i_addGroup(g);
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_removeGroup(JNIEnv* env, jobject, jstring group) {
  return Xal_i_removeGroup(text(env, group).c_str());
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_XalLibJNI_getGroupList(JNIEnv* env, jobject, jobject list) {
  char* groups[XAL_MAX_GROUPS] = {};
  int count = 0;
  const int res = Xal_i_getGroupList(groups, XAL_MAX_GROUPS, &count);
  if (res < 0) return res;
  // count is checked against the array's size as well, so a larger count cannot run past it.
  for (int i = 0; i < count && i < XAL_MAX_GROUPS; ++i) {
    if (!groups[i]) continue;
    jstring s = to_java(env, kept, groups[i], 37);
    add_to_list(env, list, s);
    if (s) env->DeleteLocalRef(s);
    // Each text is a separate allocation, freed only after to_java copied it; this happens even
    // when the String could not be built or added.
    std::free(groups[i]);
  }
  return 0;
}

}  // extern "C"
