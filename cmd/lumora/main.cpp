// The lumora service: starts with its fixed settings and serves until it is killed.
#include "cmd/lumora/app.h"

int main() { return lumora::app::Run(lumora::app::DefaultOptions()); }
