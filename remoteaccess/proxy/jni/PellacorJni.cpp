// The proxy service's Java entry points (class com.qdl.xallib.proxy.ProxyLibJNI) and its two
// up-calls for the presence link going down and coming up.
#include <jni.h>

#include <string>

#include "JniSupport.h"
#include "ProxyApi.h"

namespace {

using namespace zrx_jni;

// Filled by JNI_OnLoad, which the JVM runs before it calls the entry points, and then shared by
// them and the up-calls.
Kept kept;

// The callback table holds plain functions without a context argument, hence these wrappers around
// kept.
int32_t up_disconn(int32_t code) { return up_pres_disconn(kept, code); }

int32_t up_conn() {
  up_void(kept, "presConnNotify");
  return 0;
}

}  // namespace

extern "C" {

// Any return value that is not a supported JNI version, such as JNI_ERR, makes the JVM refuse to
// load the library.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  if (on_load(vm, "com/qdl/xallib/proxy/ProxyLibJNI", "Lcom/qdl/xallib/proxy/ProxyLibJNI;", kept) != 0) return JNI_ERR;
  return JNI_VERSION_1_6;
}

// In a JNI name _1 stands for an underscore, so the Java method is startProxy_i.
JNIEXPORT jint JNICALL Java_com_qdl_xallib_proxy_ProxyLibJNI_startProxy_1i(JNIEnv* env, jobject, jobject config) {
  Xal_i_proxy_config c{};
  c.bindport_app = get_char(env, config, "bindport_app");
  c.network_type = get_char(env, config, "network_type");
  c.loglevel = get_char(env, config, "loglevel");
  const std::string path = get_string(env, kept, config, "logpath");
  // A path that does not fit the field is refused rather than cut into another folder.
  if (path.size() >= sizeof c.logpath) return -1;
  // copy() adds no terminator. The zeroed struct supplies it, and the size check has left at least
  // one byte for it.
  path.copy(c.logpath, path.size());
  Xal_i_proxy_callback_struct table{up_disconn, up_conn};
  return Xal_i_startProxy(c, table);
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_proxy_ProxyLibJNI_stopProxy(JNIEnv*, jobject) { return Xal_i_stopProxy(); }

JNIEXPORT jobject JNICALL Java_com_qdl_xallib_proxy_ProxyLibJNI_getConfig(JNIEnv* env, jobject) {
  Xal_i_proxy_config c{};
  Xal_i_getConfig(&c);
  jclass cls = env->FindClass("com/qdl/xallib/proxy/ProxyConfig");
  // Checked after each step, because most JNI calls must not be made while an exception is
  // pending.
  if (failed(env) || !cls) return nullptr;
  jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
  jobject obj = (!failed(env) && ctor) ? env->NewObject(cls, ctor) : nullptr;
  env->DeleteLocalRef(cls);
  if (failed(env) || !obj) return nullptr;
  set_char(env, obj, "bindport_app", c.bindport_app);
  set_char(env, obj, "network_type", c.network_type);
  set_char(env, obj, "loglevel", c.loglevel);
  set_string(env, kept, obj, "logpath", c.logpath, sizeof c.logpath);
  return obj;
}

JNIEXPORT jint JNICALL Java_com_qdl_xallib_proxy_ProxyLibJNI_getStatus(JNIEnv*, jobject) { return Xal_i_getStatus(); }

// Only the low 16 bits count: -1 arrives as 65535.
JNIEXPORT jint JNICALL Java_com_qdl_xallib_proxy_ProxyLibJNI_networkChanged(JNIEnv*, jobject, jint type) {
  Xal_i_networkChanged(static_cast<uint16_t>(type & 0xFFFF));
  return 0;
}

}  // extern "C"
