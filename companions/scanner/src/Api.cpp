// The scanner's exported interface: thin forwarders to the one Scanner.
#include "Scanner.h"

using bremwick::Scanner;

int FS_Init() { return Scanner::Get().Init(); }
// Clears the handlers, extensions and folders too, so a later FS_Init starts empty and the caller
// must register them again.
int FS_Terminate() { return Scanner::Get().Terminate(); }
// Handlers are appended with no duplicate check, so a callback registered twice gets each event
// twice.
int FS_AddEventHandler(FS_EventCallback callback, int /*mask: every event is delivered*/) {
  return Scanner::Get().AddHandler(callback);
}
int FS_AddExtension(const char16_t* ext) { return Scanner::Get().AddExtension(ext, false); }
int FS_AddSubExtension(const char16_t* ext) { return Scanner::Get().AddExtension(ext, true); }
// Changes only the wanted list, and FS_Update puts it into effect. Duplicates are found by exact
// text, so "/a" and "/a/" count as two folders.
int FS_AddPath(const char16_t* folder) { return Scanner::Get().AddPath(folder); }
int FS_RemovePath(const char16_t* folder) { return Scanner::Get().RemovePath(folder); }
int FS_Update() { return Scanner::Get().Update(); }
int FS_Run(const char16_t*) { return Scanner::Get().Run(); }
int FS_Cancel() { return Scanner::Get().Cancel(); }
int FS_GetPathList(std::list<const char16_t*>* outRoots) { return Scanner::Get().GetPathList(outRoots); }
int FS_GetStatus(FS_INFO* outInfo) { return Scanner::Get().GetStatus(outInfo); }
int FS_SetDeletingStatus(int deleting) { return Scanner::Get().SetDeleting(deleting); }
