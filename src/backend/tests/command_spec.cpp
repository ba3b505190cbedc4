// Prints the command registry as the page's copy holds it:
// `build/tests/calvane-command-spec > ui/src/bridge/commands.json`.
#include <iostream>

#include "backend/commands.h"

int main() { std::cout << calvane::describe_commands().dump(2) << '\n'; }
