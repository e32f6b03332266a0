#pragma once
// Start-up and shutdown of the installer, on the main thread.

// Brings the subsystems up in their fixed order. False means that no front end is to run.
bool Initialize();
// The shutdown counterpart; runs whether Initialize succeeded or not.
void Uninitialize();
// Removes the install-resources temporary folder with everything in it; errors are ignored.
void RemoveInstallResourcesTemp();
