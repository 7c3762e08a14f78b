/*
 * Setters that each return the same Command for chaining; setting and unsetting variables append
 * to one list, so their call order is kept.
 */
#include "command.h"

namespace testkit {

Command& Command::Arg(std::string arg) {
  args.push_back(std::move(arg));
  return *this;
}

Command& Command::Env(std::string name, std::string value) {
  env_changes.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::Unset(std::string name) {
  env_changes.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::Input(std::string text) {
  input = std::move(text);
  return *this;
}

}  // namespace testkit
