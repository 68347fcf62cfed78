#pragma once
// An X server of the tests' own that takes few clients, its connections all but taken; Xlib stays in
// crowded_x_server.cpp, away from the layer's names.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace uifw::test {

// A private Xvfb that takes no more than 64 clients, ended with this.
class CrowdedXServer {
public:
    CrowdedXServer();
    ~CrowdedXServer();
    CrowdedXServer(const CrowdedXServer&) = delete;
    CrowdedXServer& operator=(const CrowdedXServer&) = delete;
    // Its display's name (":N"); empty when it did not start.
    std::string display() const { return number_.empty() ? std::string() : ":" + number_; }
    // Takes every connection it gives but `left`, held until this ends; how many it holds.
    size_t fill(size_t left);

private:
    pid_t pid_ = 0;
    std::string number_;
    std::vector<void*> held_;
};

}  // namespace uifw::test
