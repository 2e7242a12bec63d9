/*
 * Loads a shared library from a sealed in-memory file holding the given bytes, through its
 * /proc/self/fd path, then closes that file. The handle is wrapped in a shared DynLib whose
 * destructor unloads it.
 */
#include "platform/dynlib.hpp"

#include "platform/linux/fd.hpp"
#include "platform/sys_error.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace qf::platform {

std::expected<std::shared_ptr<DynLib>, std::string> DynLib::load_copy(std::span<const std::uint8_t> bytes) {
  // MFD_ALLOW_SEALING is required for the F_ADD_SEALS call below.
  int fd = ::memfd_create("qf-dynlib", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(fmt::format("memfd_create: {}", sys_error_text(errno)));
  // The seals come after the write; F_SEAL_SEAL then forbids removing or adding any.
  if (!fd_write_all(fd, bytes) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("memfd: {}", sys_error_text(err)));
  }
  auto path = fmt::format("/proc/self/fd/{}", fd);
  // RTLD_NOW resolves every symbol at load, so a missing one fails here.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlerror is read at once, before another call can replace its message.
  std::string err = h ? std::string() : std::string(::dlerror());
  ::close(fd);  // the mapping keeps the copy alive
  if (!h) return std::unexpected(err);
  return std::shared_ptr<DynLib>(new DynLib(h));
}

DynLib::~DynLib() { ::dlclose(handle_); }

void* DynLib::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace qf::platform
