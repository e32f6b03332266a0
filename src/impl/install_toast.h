#pragma once
// The toast the engine shows when an install starts (wide texts; never fails its caller).
#include <string>

void ShowInstallToast(const std::u16string& title, const std::u16string& text);
