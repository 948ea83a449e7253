#include <fmt/format.h>

#include "lua/object.h"
#include "lua/opcode.h"

namespace lua {

void FunctionProto::buildStringConstants() {
  stringConstants.assign(Constants.size(), nullptr);
  for (size_t i = 0; i < Constants.size(); i++) {
    if (Constants[i].IsString()) stringConstants[i] = Constants[i].AsString();
  }
}

void FunctionProto::trim() {
  Code.shrink_to_fit();
  Constants.shrink_to_fit();
  FunctionPrototypes.shrink_to_fit();
  DbgSourcePositions.shrink_to_fit();
  DbgLocals.shrink_to_fit();
  DbgCalls.shrink_to_fit();
  DbgUpvalues.shrink_to_fit();
}

std::string FunctionProto::str(int level, int index) const {
  std::string indent(static_cast<size_t>(2 * (level - 1)), ' ');
  std::string s;
  s += fmt::format("{}; function [{}] definition (level {})\n", indent, index, level);
  s += fmt::format("{}; {} upvalues, {} params, {} stacks\n", indent, NumUpvalues, NumParameters, NumUsedRegisters);
  for (size_t i = 0; i < DbgLocals.size(); i++) s += fmt::format("{}.local {} ; {}\n", indent, DbgLocals[i].Name, i);
  for (size_t j = 0; j < DbgUpvalues.size(); j++) s += fmt::format("{}.upvalue {} ; {}\n", indent, DbgUpvalues[j], j);
  for (size_t k = 0; k < Constants.size(); k++) s += fmt::format("{}.const {} ; {}\n", indent, Constants[k].String(), k);
  s += "\n";
  size_t nested = 0;
  for (size_t m = 0; m < Code.size(); m++) {
    uint32_t inst = Code[m];
    if (opGetOpCode(inst) == OP_CLOSURE && nested < FunctionPrototypes.size()) {
      s += "\n";
      s += FunctionPrototypes[nested]->str(level + 1, static_cast<int>(nested));
      nested++;
      s += "\n";
    }
    int line = m < DbgSourcePositions.size() ? DbgSourcePositions[m] : 0;
    s += fmt::format("{}[{:03d}] {} (line:{})\n", indent, m + 1, opToString(inst), line);
  }
  s += fmt::format("{}; end of function\n", indent);
  return s;
}

bool LFunction::LocalName(int n, int pc, std::string* name) const {
  if (IsG || Proto == nullptr) return false;
  int count = 0;
  for (const DbgLocalInfo& l : Proto->DbgLocals) {
    if (l.StartPc >= pc) break;
    if (l.EndPc > pc) {
      if (++count == n) {
        *name = l.Name;
        return true;
      }
    }
  }
  return false;
}

}  // namespace lua
