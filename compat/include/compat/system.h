// Process facts and the folders this layer keeps its own files in.
#pragma once

#include <cstdint>
#include <string>

namespace compat {

// Full path of the running program (/proc/self/exe); empty when it cannot be read.
std::string GetModuleFileName();
// The folder of the running program, without a trailing '/'.
std::string GetModuleDirectory();
// The host name, as the computer name; empty when it cannot be read.
std::string GetComputerName();
// A small per-thread number, stable for the life of the thread (the kernel thread id).
uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();

// The private folder for files the layer creates on its own (markers, temporary files):
// $VXL_PRIVATE_DIR when set, else $XDG_RUNTIME_DIR/vesk, else /tmp/vesk-<uid>.
// Created with mode 0700 on first use; refused (empty result) when it exists but is not a
// directory owned by us with no access for others.
std::string PrivateDir();
// Creates a new file in the private folder with exclusive create (O_EXCL|O_NOFOLLOW, 0600)
// and returns its descriptor, or -1 (errno set; EEXIST when it is already there).
int CreatePrivateFile(const std::string& name);

// The data folder for configuration and stored state: $VXL_DATA_DIR when set, else
// $XDG_DATA_HOME/vesk, else $HOME/.local/share/vesk. Created (0700) on first use.
std::string DataDir();

// Creates every missing folder of path with the given mode; true when it exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode);

}  // namespace compat
