#include <vxl/http/CnC.h>

#include "CommandManager.h"

namespace {
CommandManager* g_manager = nullptr;
}

CommandManager* CommandManager::GetInstance() {
  if (g_manager == nullptr) g_manager = new CommandManager();
  return g_manager;
}
CommandManager* CommandManager::PeekInstance() { return g_manager; }

void CommandManager::AddCommand(Command* command) {
  if (command != nullptr) m_commands.Append(command);
}
void CommandManager::RemoveCommand(Command* command) { m_commands.Remove(command); }

void CommandManager::DestroyInstance() {
  if (g_manager == nullptr) return;
  // Each command removes itself from the list in its destructor.
  while (g_manager->m_commands.GetCount() > 0) delete static_cast<Command*>(g_manager->m_commands.GetFirst());
  delete g_manager;
  g_manager = nullptr;
}
