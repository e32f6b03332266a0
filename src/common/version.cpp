namespace kestrio {
// The installer's own version, as it reports itself (and as --version prints it).
extern const char* const kInstallerVersion;
const char* const kInstallerVersion = "1.0.0.0";
}  // namespace kestrio
