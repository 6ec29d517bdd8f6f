#pragma once

#include <utility>

// Sole owner of a file descriptor: closes it when destroyed or given another one. Move-only, so a
// descriptor has exactly one owner and every path out of a function closes it, early returns
// included. -1 means "none".
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // The descriptor, still owned (-1 when none).
    int get() const { return fd_; }

    // True when a descriptor is owned.
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing; returns the descriptor.
    int release() { return std::exchange(fd_, -1); }

    // Closes the owned descriptor (if any) and takes fd instead. A failed close is not reported:
    // the descriptor is gone either way (see close(2)).
    void reset(int fd = -1);

    // Closes the owned descriptor now and reports close's result: 0, or the errno it set. Writers
    // that must know their data reached the file (a failed close can report a lost write) use this.
    int close();

private:
    int fd_ = -1;
};
