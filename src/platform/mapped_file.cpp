/*
 * Maps a whole file into memory behind one move-only owner, with separate Windows and POSIX bodies
 * for the same calls. Each open first closes whatever the object held, then records the file
 * handle, the size and finally the address of the bytes. A failure part-way leaves some of these
 * set, and close() undoes just the ones that are, which is why the error paths end there. An empty
 * file counts as open but has no mapping, so data() is null while is_open() is true. Pointers
 * taken from data() end with close(), with a new open or with the owner's destruction.
 */
#include "platform/mapped_file.h"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "util/errno_text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace k9::platform {

// A moved-from object holds null and -1, so nothing is unmapped or closed twice.
MappedFile::~MappedFile() { close(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      handle_(std::exchange(other.handle_, -1)),
      mapping_(std::exchange(other.mapping_, -1)),
      writable_(other.writable_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test, a self-assignment would close the mapping it is about to take over.
    if (this != &other) {
        close();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        handle_ = std::exchange(other.handle_, -1);
        mapping_ = std::exchange(other.mapping_, -1);
        writable_ = other.writable_;
    }
    return *this;
}

#ifdef _WIN32

namespace {

Result last_error(const std::string& what, const fs::path& file) {
    // Read before anything else, because the calls below may replace the thread's last error.
    const DWORD err = GetLastError();
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = text != nullptr ? std::wstring(text) : std::wstring(L"error ") + std::to_wstring(err);
    if (text != nullptr) LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
    const auto message = fs::path(w).u8string();
    const auto name = file.u8string();
    return Result::failure(static_cast<int>(err), what + " " + std::string(name.begin(), name.end()) + ": " +
                                                      std::string(message.begin(), message.end()));
}

// Fills the caller's fields as it goes and may fail after storing a handle, so the caller must run
// close() on failure. When reading, the size passed in is ignored and replaced by the file's own.
Result map_open(const fs::path& file, bool writable, std::uint64_t size, std::byte*& data, std::uint64_t& mapped_size,
                std::intptr_t& handle, std::intptr_t& mapping) {
    // A file written is the pass's own: a link (a reparse point) put in its place is refused.
    HANDLE h = CreateFileW(file.c_str(), writable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                           FILE_SHARE_READ | (writable ? 0 : FILE_SHARE_DELETE), nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | (writable ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error("cannot open", file);
    if (writable) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
            CloseHandle(h);
            // CloseHandle may have changed the last error, and when the attributes caused the
            // refusal there was none, so a fixed code is set for the message.
            SetLastError(ERROR_ACCESS_DENIED);
            return last_error("cannot open (a link or a folder)", file);
        }
    }
    if (!writable) {
        LARGE_INTEGER li;
        if (!GetFileSizeEx(h, &li)) {
            // The message is built before CloseHandle, which could change the error it reports.
            Result r = last_error("cannot read the size of", file);
            CloseHandle(h);
            return r;
        }
        size = static_cast<std::uint64_t>(li.QuadPart);
    }
    // Stored before the mapping steps, so that their failure returns need no CloseHandle of their
    // own.
    handle = reinterpret_cast<std::intptr_t>(h);
    mapped_size = size;
    // Windows refuses to create a mapping of an empty file, so this case ends here with the file
    // open and data left null.
    if (size == 0) {
        if (writable) {
            SetFilePointer(h, 0, nullptr, FILE_BEGIN);
            SetEndOfFile(h);
        }
        return Result::success();
    }
    // The size goes in as two 32-bit halves: 5 GiB (0x140000000) is passed as 1 and 0x40000000.
    HANDLE m = CreateFileMappingW(h, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                  static_cast<DWORD>(size >> 32), static_cast<DWORD>(size & 0xffffffffu), nullptr);
    if (m == nullptr) return last_error("cannot map", file);
    mapping = reinterpret_cast<std::intptr_t>(m);
    void* view = MapViewOfFile(m, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) return last_error("cannot map", file);
    data = static_cast<std::byte*>(view);
    return Result::success();
}

}  // namespace

Result MappedFile::open_read(const fs::path& file) {
    close();
    writable_ = false;
    Result r = map_open(file, false, 0, data_, size_, handle_, mapping_);
    if (!r) close();
    return r;
}

Result MappedFile::open_write(const fs::path& file, std::uint64_t size) {
    close();
    writable_ = true;
    Result r = map_open(file, true, size, data_, size_, handle_, mapping_);
    if (!r) close();
    return r;
}

void MappedFile::release(std::uint64_t offset, std::uint64_t length) noexcept {
    if (data_ == nullptr || offset >= size_) return;
    // Subtracting from the size avoids an overflow in offset + length: with size 100, offset 90
    // and length 50, the length becomes 10.
    length = std::min(length, size_ - offset);
    // On pages that are not locked this takes them out of the working set.
    (void)VirtualUnlock(data_ + offset, static_cast<SIZE_T>(length));
}

void MappedFile::close() noexcept {
    if (data_ != nullptr) {
        UnmapViewOfFile(data_);
    }
    // The view, the mapping and the file are tested separately, since an open may have stopped
    // after any of them.
    if (mapping_ != -1) CloseHandle(reinterpret_cast<HANDLE>(mapping_));
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    data_ = nullptr;
    size_ = 0;
    mapping_ = -1;
    handle_ = -1;
}

#else

namespace {

Result errno_result(const std::string& what, const fs::path& file) {
    // Saved first, because building the message could change errno.
    const int err = errno;
    return Result::failure(err, what + " " + file.string() + ": " + errno_text(err));
}

}  // namespace

Result MappedFile::open_read(const fs::path& file) {
    close();
    writable_ = false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_result("cannot open", file);
    handle_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The Result is built before close(), whose system calls may overwrite errno.
        Result r = errno_result("cannot read the size of", file);
        close();
        return r;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file stays open without a mapping.
    if (size_ == 0) return Result::success();
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        Result r = errno_result("cannot map", file);
        close();
        return r;
    }
    // Read once, front to back: the kernel may read ahead and drop pages behind.
    (void)::madvise(p, size_, MADV_SEQUENTIAL);
    // Set only once mmap has succeeded, so data_ never holds MAP_FAILED and close() can rely on
    // the null test.
    data_ = static_cast<std::byte*>(p);
    return Result::success();
}

Result MappedFile::open_write(const fs::path& file, std::uint64_t size) {
    close();
    writable_ = true;
    // The file written is the pass's own: a link put in its place is not followed.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno_result("cannot open", file);
    handle_ = fd;
    struct stat st {};
    // A successful fstat on something other than a regular file leaves no useful errno, so EINVAL
    // is set for both cases.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        Result r = errno_result("cannot open (not a regular file)", file);
        close();
        return r;
    }
    // Cuts a longer file and extends a shorter one with zeros. The mapping must not reach past the
    // end of the file, as touching whole pages beyond it raises SIGBUS.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        Result r = errno_result("cannot set the size of", file);
        close();
        return r;
    }
    // Claim the blocks now, so a full disk fails here rather than as a fault while writing.
    if (size > 0) {
        // posix_fallocate returns its error and does not set errno, hence the copy below.
        // EOPNOTSUPP and EINVAL are let through, and the mapping then goes ahead without reserved
        // blocks.
        const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
            errno = err;
            Result r = errno_result("cannot reserve space for", file);
            close();
            return r;
        }
    }
    size_ = size;
    if (size_ == 0) return Result::success();
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        Result r = errno_result("cannot map", file);
        close();
        return r;
    }
    data_ = static_cast<std::byte*>(p);
    return Result::success();
}

void MappedFile::release(std::uint64_t offset, std::uint64_t length) noexcept {
    if (data_ == nullptr || offset >= size_) return;
    length = std::min(length, size_ - offset);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // The start rounds up and the end rounds down, so a page shared with a neighbouring range is
    // kept. With 4096-byte pages and a size of 20000, offset 5000 and length 10000 release 8192 to
    // 12288.
    const std::uint64_t first = (offset + page - 1) / page * page;
    // A range that reaches the end of the file keeps its unrounded end, so the partly filled last
    // page is released too.
    const std::uint64_t end = offset + length == size_ ? size_ : (offset + length) / page * page;
    // A range without a whole page ends here; otherwise the unsigned end - first would wrap to a
    // huge length.
    if (end <= first) return;
    // A shared mapping keeps what was written: the pages stay in the page cache, dirty.
    (void)::madvise(data_ + first, end - first, MADV_DONTNEED);
}

void MappedFile::close() noexcept {
    if (data_ != nullptr) {
        // The written pages are in the page cache, as after write(): no msync, which would
        // wait for the disk.
        ::munmap(data_, size_);
    }
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    data_ = nullptr;
    size_ = 0;
    handle_ = -1;
}

#endif

}  // namespace k9::platform
