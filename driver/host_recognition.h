#pragma once

// Hosts the driver treats specially, recognised from words anywhere in the
// host executable's path (directories included), compared in upper case.
struct HostFlags {
    int sonar = 0;
    int ableton = 0;
    int foobar = 0;
    int proTools = 0;
    int bitwig = 0;
};

// Upper-cases the ASCII letters of `path` in place and looks for the words.
HostFlags RecognizeHost(char* path);
