/*
 * Looks up Java classes, fields and methods by name, carries text across as UTF-8 bytes and calls
 * the kept receiver from native threads. on_load fills a Kept once; the text helpers need its
 * String method ids and charset name, and UpCall needs its machine and receiver. The field helpers
 * share field_of, which turns a null object or a missing field into a null id they test for. A
 * notification opens an UpCall, finds its method through it, makes the call and clears what Java
 * threw.
 */
#include "JniSupport.h"

#include <cstring>

namespace zrx_jni {

int on_load(JavaVM* vm, const char* class_name, const char* instance_signature, Kept& kept) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return -1;
  jclass cls = env->FindClass(class_name);
  if (failed(env) || !cls) return -1;
  jfieldID field = env->GetStaticFieldID(cls, "instance_", instance_signature);
  if (failed(env) || !field) return -1;
  jobject instance = env->GetStaticObjectField(cls, field);
  // Without a receiver no notification could be delivered: the load is refused, not crashed.
  if (failed(env) || !instance) return -1;
  jclass string_class = env->FindClass("java/lang/String");
  if (failed(env) || !string_class) return -1;
  // Method ids are not references and stay valid while their class is loaded, so they are kept as
  // they are. The objects below are local references that end with the load hook, hence the global
  // ones.
  kept.get_bytes = env->GetMethodID(string_class, "getBytes", "(Ljava/lang/String;)[B");
  kept.from_bytes = env->GetMethodID(string_class, "<init>", "([BLjava/lang/String;)V");
  if (failed(env) || !kept.get_bytes || !kept.from_bytes) return -1;
  jstring utf8 = env->NewStringUTF("UTF-8");
  if (failed(env) || !utf8) return -1;
  // Set only after the look-ups succeeded: a refused load leaves vm null, and an UpCall on such a
  // Kept does nothing.
  kept.vm = vm;
  kept.instance = env->NewGlobalRef(instance);
  kept.string_class = static_cast<jclass>(env->NewGlobalRef(string_class));
  kept.utf8 = static_cast<jstring>(env->NewGlobalRef(utf8));
  env->DeleteLocalRef(utf8);
  env->DeleteLocalRef(instance);
  env->DeleteLocalRef(cls);
  env->DeleteLocalRef(string_class);
  return 0;
}

// Most JNI functions must not run while an exception is pending, so this has to be asked before
// the next such call. The exception is dropped without a trace.
bool failed(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

std::string to_native(JNIEnv* env, const Kept& kept, jstring text) {
  if (!text) return std::string();
  // getBytes gives standard UTF-8, unlike GetStringUTFChars, whose modified form needs six bytes
  // beyond U+FFFF: U+1F600 comes out here as the four bytes F0 9F 98 80.
  auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(text, kept.get_bytes, kept.utf8));
  if (failed(env) || !bytes) return std::string();
  const jsize n = env->GetArrayLength(bytes);
  std::string out(static_cast<size_t>(n), '\0');
  env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(out.data()));
  env->DeleteLocalRef(bytes);
  if (failed(env)) return std::string();
  return out;
}

jstring to_java(JNIEnv* env, const Kept& kept, const char* text, size_t max) {
  // strnlen stops at max, so a full fixed-size array without a NUL is not read past its end.
  const size_t n = text ? strnlen(text, max) : 0;
  jbyteArray bytes = env->NewByteArray(static_cast<jsize>(n));
  if (failed(env) || !bytes) return nullptr;
  env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(n), reinterpret_cast<const jbyte*>(text));
  auto out = static_cast<jstring>(env->NewObject(kept.string_class, kept.from_bytes, bytes, kept.utf8));
  env->DeleteLocalRef(bytes);
  if (failed(env)) return nullptr;
  return out;
}

namespace {

// The signature must match the declared type exactly: an int field asked for as "S" is not found.
// DeleteLocalRef is among the few calls allowed with an exception pending, so it can precede the
// check.
jfieldID field_of(JNIEnv* env, jobject obj, const char* name, const char* signature) {
  if (!obj) return nullptr;
  jclass cls = env->GetObjectClass(obj);
  jfieldID id = env->GetFieldID(cls, name, signature);
  env->DeleteLocalRef(cls);
  return failed(env) ? nullptr : id;
}

}  // namespace

std::string get_string(JNIEnv* env, const Kept& kept, jobject obj, const char* name) {
  jfieldID id = field_of(env, obj, name, "Ljava/lang/String;");
  if (!id) return std::string();
  auto s = static_cast<jstring>(env->GetObjectField(obj, id));
  std::string out = to_native(env, kept, s);
  if (s) env->DeleteLocalRef(s);
  return out;
}

uint16_t get_char(JNIEnv* env, jobject obj, const char* name) {
  jfieldID id = field_of(env, obj, name, "C");
  return id ? env->GetCharField(obj, id) : 0;
}

int32_t get_int(JNIEnv* env, jobject obj, const char* name) {
  jfieldID id = field_of(env, obj, name, "I");
  return id ? env->GetIntField(obj, id) : 0;
}

void set_string(JNIEnv* env, const Kept& kept, jobject obj, const char* name, const char* value, size_t max) {
  jfieldID id = field_of(env, obj, name, "Ljava/lang/String;");
  if (!id) return;
  jstring s = to_java(env, kept, value, max);
  // A failed conversion stores null in the field; the old text is not kept.
  env->SetObjectField(obj, id, s);
  if (s) env->DeleteLocalRef(s);
}

void set_char(JNIEnv* env, jobject obj, const char* name, uint16_t value) {
  if (jfieldID id = field_of(env, obj, name, "C")) env->SetCharField(obj, id, value);
}

void set_int(JNIEnv* env, jobject obj, const char* name, int32_t value) {
  if (jfieldID id = field_of(env, obj, name, "I")) env->SetIntField(obj, id, value);
}

void set_short(JNIEnv* env, jobject obj, const char* name, int16_t value) {
  if (jfieldID id = field_of(env, obj, name, "S")) env->SetShortField(obj, id, value);
}

void set_bool(JNIEnv* env, jobject obj, const char* name, bool value) {
  if (jfieldID id = field_of(env, obj, name, "Z")) env->SetBooleanField(obj, id, value ? JNI_TRUE : JNI_FALSE);
}

bool add_to_list(JNIEnv* env, jobject list, jobject item) {
  if (!list) return false;
  jclass cls = env->GetObjectClass(list);
  jmethodID add = env->GetMethodID(cls, "add", "(Ljava/lang/Object;)Z");
  env->DeleteLocalRef(cls);
  if (failed(env) || !add) return false;
  env->CallBooleanMethod(list, add, item);
  return !failed(env);
}

// Leaves env_ null when no up-call is possible; method then gives null and the destructor does
// nothing.
UpCall::UpCall(const Kept& kept) : kept_(kept) {
  if (!kept.vm) return;
  const jint rc = kept.vm->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_6);
  if (rc == JNI_EDETACHED) {
    if (kept.vm->AttachCurrentThread(reinterpret_cast<void**>(&env_), nullptr) == JNI_OK)
      attached_ = true;
    else
      env_ = nullptr;
  } else if (rc != JNI_OK) {
    env_ = nullptr;
  }
  // A thread that was attached already keeps running Java: free this call's locals at the end.
  if (env_ && env_->PushLocalFrame(32) != 0) {
    // Clears the error of the failed push and undoes the attachment here, because the destructor
    // skips an object whose env_ is null.
    failed(env_);
    if (attached_) kept_.vm->DetachCurrentThread();
    attached_ = false;
    env_ = nullptr;
  }
}

UpCall::~UpCall() {
  if (!env_) return;
  // The frame goes first, since the environment is unusable after detaching. Local references made
  // during the call end here.
  env_->PopLocalFrame(nullptr);
  if (attached_) kept_.vm->DetachCurrentThread();
}

jmethodID UpCall::method(const char* name, const char* signature) const {
  if (!env_ || !kept_.instance) return nullptr;
  jclass cls = env_->GetObjectClass(kept_.instance);
  jmethodID id = env_->GetMethodID(cls, name, signature);
  env_->DeleteLocalRef(cls);
  return failed(env_) ? nullptr : id;
}

int32_t up_pres_disconn(const Kept& kept, int32_t code) {
  UpCall call(kept);
  jmethodID m = call.method("presDisconnNotify", "(I)I");
  if (!m) return 0;
  JNIEnv* env = call.env();
  // The method's own result is dropped. The flag is read afterwards, so presDisconnNotify can set
  // it: a return of 5 with retry_flag_ at 1 gives 1. After an exception the flag is still read.
  env->CallIntMethod(kept.instance, m, code);
  failed(env);
  jclass cls = env->GetObjectClass(kept.instance);
  jfieldID flag = env->GetStaticFieldID(cls, "retry_flag_", "I");
  if (failed(env) || !flag) return 0;
  const jint res = env->GetStaticIntField(cls, flag);
  return failed(env) ? 0 : res;
}

void up_void(const Kept& kept, const char* name) {
  UpCall call(kept);
  if (jmethodID m = call.method(name, "()V")) {
    call.env()->CallVoidMethod(kept.instance, m);
    failed(call.env());
  }
}

}  // namespace zrx_jni
