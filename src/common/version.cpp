namespace kestrio {
// The installer's own version, as it reports itself.
const char* const kInstallerVersion = "1.0.0.0";
}  // namespace kestrio
