// The live Command records of the stack, freed at stack stop if anything still holds one.
#pragma once

#include <vxl/VXLList.h>

class Command;

class CommandManager : public VXLUncopyable {
 public:
  static CommandManager* GetInstance();
  static CommandManager* PeekInstance();
  static void DestroyInstance();
  void AddCommand(Command* command);
  void RemoveCommand(Command* command);
  int GetCount() const { return m_commands.GetCount(); }

 private:
  CommandManager() = default;
  VXLLinkedList m_commands;
};
