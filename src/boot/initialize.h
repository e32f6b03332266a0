#pragma once
// Start-up and shutdown of the installer, and the program entry's steps between them, on the
// main thread.

#include <string>

// Brings the subsystems up in their fixed order. False means that no front end is to run.
bool Initialize();
// The shutdown counterpart; runs whether Initialize succeeded or not.
void Uninitialize();
// Removes the install-resources temporary folder with everything in it; errors are ignored. The
// folder stays while another installer process runs (it may be extracting from it).
void RemoveInstallResourcesTemp();

// A window run refused as a second instance: the modal notice with no owner, then the running
// installer's window ("kestrio_install") shown in its normal state. Window thread.
void ShowAnotherInstallerRunning();

// The "env_status" event with the machine's virtualisation facts, sent on the calling thread.
void ReportEnvStatus(const std::string& source);
// Thread body: ReportEnvStatus("KestrioInstaller.exe").
void EnvStatusThread();

// The whole run after the system root is ready: Initialize, the front end, Uninitialize; returns
// the exit code. *handed_over is set when the install task was left running after the exit wait,
// so that the caller ends the process without running destructors under that thread.
int RunInstaller(bool* handed_over);
