#pragma once
// The program's reporting layer: every part of the installer raises its report events here.

#include <map>
#include <string>

void ReportEvent(const std::string& event, const std::map<std::string, std::string>& params);
