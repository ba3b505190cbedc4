/*
 * Hands the whole run to run_application and exits with its status.
 */
#include "app/startup.h"

int main() { return calvane::app::run_application(); }
