#pragma once
// Captures what std::cout receives while the object lives (log lines of the code under test).
// The code under test logs from several threads at once, which the real standard output
// allows; the buffer put in its place takes a lock for every write so that stays true.

#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace k9::test {

class CaptureStdout {
public:
    CaptureStdout() : old_(std::cout.rdbuf(&buffer_)) {}
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;

    std::string text() const { return buffer_.text(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer_.text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    // No put area: every character reaches overflow or xsputn, under the lock.
    class LockedBuffer : public std::streambuf {
    public:
        std::string text() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return text_;
        }

    protected:
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
            std::lock_guard<std::mutex> lock(mutex_);
            text_.push_back(traits_type::to_char_type(c));
            return c;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(s, static_cast<std::size_t>(n));
            return n;
        }

    private:
        mutable std::mutex mutex_;
        std::string text_;
    };

    LockedBuffer buffer_;
    std::streambuf* old_;
};

}  // namespace k9::test
