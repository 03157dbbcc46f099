/*
 * Creates one shared list of live commands on first use, lets commands enter and leave it, and at
 * teardown deletes those still listed before the manager itself goes.
 */
#include <vxl/VXLInstance.h>
#include <vxl/http/CnC.h>

#include "CommandManager.h"

namespace {
VXLInstance<CommandManager> g_manager;
}

CommandManager* CommandManager::GetInstance() {
  return g_manager.Get([] { return new CommandManager(); });
}
// Creates nothing, so the caller must expect null when no manager exists.
CommandManager* CommandManager::PeekInstance() { return g_manager.Peek(); }

void CommandManager::AddCommand(Command* command) {
  if (command != nullptr) m_commands.Append(command);
}
void CommandManager::RemoveCommand(Command* command) { m_commands.Remove(command); }

void CommandManager::DestroyInstance() {
  CommandManager* manager = g_manager.Peek();
  if (manager == nullptr) return;
  // Each command removes itself from the list in its destructor.
  while (manager->m_commands.GetCount() > 0) delete static_cast<Command*>(manager->m_commands.GetFirst());
  g_manager.Destroy();
}
