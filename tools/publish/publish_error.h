#pragma once
// How kelmora9-publish fails: one exit code per kind of failure, carried by the error whose
// text the operator reads; and its notes on standard error.

#include "exit_error.h"

#include <iostream>
#include <string>

namespace k9::publish {

// Exit codes, one per kind of failure, so scripts can tell them apart.
enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_USAGE = 2,           // unknown option, missing value, missing required option
    EXIT_BAD_VERSION = 3,     // --version is not MAJOR.MINOR
    EXIT_NO_CLIENT = 4,       // --client is missing or not a folder
    EXIT_OUT_OVERLAPS = 5,    // --out lies inside the client folder, or contains it
    EXIT_UNREADABLE = 6,      // a client file, the patcher or a news page cannot be read
    EXIT_MISSING_INPUT = 7,   // --patcher, --news or --previous does not exist or is unusable
    EXIT_WRITE_FAILED = 8,    // the new release cannot be written or put in place
    EXIT_BAD_NAME = 9,        // a client file name the patcher cannot carry
    EXIT_OUT_NOT_RELEASE = 10,// --out exists and is something other than a release
    EXIT_BAD_KEY = 11,        // --sign-key cannot be read or is not an Ed25519 private key
    EXIT_KEY_EXISTS = 12,     // keygen: the key file exists already
    // upload and prune to object storage (their own range, apart from the folder commands')
    EXIT_STORE_DENIED = 20,      // no credentials, a wrong secret, a missing permission
    EXIT_NO_BUCKET = 21,         // the bucket does not exist
    EXIT_STORE_UNREACHABLE = 22, // the endpoint cannot be reached or does not answer
    EXIT_STORE_FAILED = 23       // the store refused an object, or an object there conflicts
};

// Carries one of the codes above.
using PublishError = ExitError;

// One line on standard error, "kelmora9-publish: " first.
inline void note(const std::string& text) { std::cerr << "kelmora9-publish: " << text << std::endl; }

}  // namespace k9::publish
