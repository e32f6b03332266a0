#pragma once
// Resources embedded in the executable: files stored under an id and a type (for example the
// skin zip as 102 "ZIPRES"), found again as bytes. The CMake function kestrio_embed_resource
// (cmake/Resources.cmake) puts a file into a target; its bytes stay in the read-only data of the
// executable and register themselves before main.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace resources {

// A module that holds resources. Only the running executable does; nullptr stands for none.
struct ModuleInfo;
using Module = const ModuleInfo*;

// The running executable (all resources linked into it).
Module SelfModule();

// The bytes of resource id of the given type (ASCII case ignored, as Windows resource types are),
// or nullopt when the module does not hold it, or when machine.json "hidden_resources" lists the
// id (a test seam: [103] hides 103 of every type). An empty file gives an empty span.
std::optional<std::span<const uint8_t>> Find(Module module, int id, std::string_view type);

namespace detail {
// Called by the generated registration objects.
void Register(int id, const char* type, const unsigned char* begin, const unsigned char* end);
struct Registrar {
  Registrar(int id, const char* type, const unsigned char* begin, const unsigned char* end) {
    Register(id, type, begin, end);
  }
};
}  // namespace detail

}  // namespace resources
