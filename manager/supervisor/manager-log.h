#pragma once

#include <easylogging++.h>

// The tray manager's records: the logger "default", each text after this prefix.
#define MANAGER_LOG(LEVEL) LOG(LEVEL) << "Tolvane Manager: "
