// What both remote-access libraries need of the Java Native Interface: the kept machine and
// receiver, text in both directions (UTF-8, the wire's code page), fields looked up on an
// object's own class, and up-calls from native threads.
//
// Every call into Java is followed by an exception check: a pending exception is cleared and
// the call counts as failed, so no native frame returns into Java with one pending by accident.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

namespace zrx_jni {

// The machine, the receiver of the up-calls and the String helpers, kept from load to unload.
struct Kept {
  JavaVM* vm = nullptr;
  jobject instance = nullptr;  // global reference
  jclass string_class = nullptr;
  jmethodID get_bytes = nullptr;   // getBytes(String charset)
  jmethodID from_bytes = nullptr;  // String(byte[], String charset)
  jstring utf8 = nullptr;          // "UTF-8", global reference
};

// The load hook's common part: 0 when the class, its static instance_ field (of the given
// signature) and a non-null value were found and kept; -1 otherwise (the load is refused).
int on_load(JavaVM* vm, const char* class_name, const char* instance_signature, Kept& kept);

// True (and cleared) when a Java exception is pending.
bool failed(JNIEnv* env);

// A Java String's bytes; a null String (or a failed conversion) gives an empty text.
std::string to_native(JNIEnv* env, const Kept& kept, jstring text);
// A new String of the bytes up to the first NUL or `max` bytes.
jstring to_java(JNIEnv* env, const Kept& kept, const char* text, size_t max = SIZE_MAX);

// Fields looked up on the object's own class; a missing field reads as empty or 0 and is
// not written.
std::string get_string(JNIEnv* env, const Kept& kept, jobject obj, const char* name);
uint16_t get_char(JNIEnv* env, jobject obj, const char* name);
int32_t get_int(JNIEnv* env, jobject obj, const char* name);
void set_string(JNIEnv* env, const Kept& kept, jobject obj, const char* name, const char* value, size_t max);
void set_char(JNIEnv* env, jobject obj, const char* name, uint16_t value);
void set_int(JNIEnv* env, jobject obj, const char* name, int32_t value);
void set_short(JNIEnv* env, jobject obj, const char* name, int16_t value);
void set_bool(JNIEnv* env, jobject obj, const char* name, bool value);
// list.add(item); false when it failed.
bool add_to_list(JNIEnv* env, jobject list, jobject item);

// The environment of the calling native thread for one up-call: attached for the call when it
// was not attached already, and detached again only in that case.
class UpCall {
 public:
  explicit UpCall(const Kept& kept);
  ~UpCall();
  UpCall(const UpCall&) = delete;
  UpCall& operator=(const UpCall&) = delete;
  JNIEnv* env() const { return env_; }
  // The receiver's method, or null (nothing pending) when it does not exist.
  jmethodID method(const char* name, const char* signature) const;

 private:
  const Kept& kept_;
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// The receiver's presDisconnNotify "(I)I", answered by the static retry_flag_ read after the
// call (0 when the method or the field is missing), and a "()V" method by name.
int32_t up_pres_disconn(const Kept& kept, int32_t code);
void up_void(const Kept& kept, const char* name);

}  // namespace zrx_jni
