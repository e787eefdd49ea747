#include "encode/output/output_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "encode/output/atomic_file.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Makes the missing folders from the outermost in, keeping the ones this call
// made (deepest first); one another process makes meanwhile is not ours.
EncodeResult<void> create_folders(const fs::path& directory, std::vector<fs::path>& created) {
    std::vector<fs::path> missing;
    for (fs::path p = directory; !p.empty(); p = p.parent_path()) {
        struct stat status{};
        if (::stat(p.c_str(), &status) == 0) break;
        if (errno != ENOENT)
            return conversion_error("cannot create {}: {}", quoted(directory),
                                    system_error_text(errno));
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            created.insert(created.begin(), *it);
        } else if (errno != EEXIST) {
            return conversion_error("cannot create {}: {}", quoted(directory),
                                    system_error_text(errno));
        }
    }
    return {};
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

EncodeResult<OutputLock> OutputLock::acquire(const fs::path& directory) {
    const fs::path folder = directory.empty() ? fs::path(".") : directory;
    std::vector<fs::path> created;
    // A folder removed and made anew between the open and the lock (a build
    // that failed tidying up the folder it had made) is locked again.
    for (int attempt = 0;; ++attempt) {
        KIV_TRY(create_folders(folder, created));
        format::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0)
            return conversion_error("cannot create {}: {}", quoted(folder),
                                    system_error_text(errno));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return conversion_error("another build is writing {}", quoted(folder));
            return conversion_error("cannot lock {}: {}", quoted(folder), system_error_text(errno));
        }
        struct stat locked{}, named{};
        if (::fstat(fd.get(), &locked) == 0 && ::stat(folder.c_str(), &named) == 0 &&
            same_file(locked, named))
            return OutputLock(std::move(fd), std::move(created));
        if (attempt == 10)
            return conversion_error("cannot lock {}: it keeps being replaced", quoted(folder));
    }
}

OutputLock::~OutputLock() {
    if (fd_.get() < 0) return;
    for (const fs::path& folder : created_)
        if (::rmdir(folder.c_str()) != 0) break;
}

}  // namespace kiv
