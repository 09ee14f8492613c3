// Symbolic-link resolution of a request path inside the served tree.
//
// The walk reads each prefix of the path as a link, below the served tree
// only: a link text takes the place of its component, and whatever would
// take the walk above the tree (a ".." past its top, or an absolute text that
// does not name a place inside it) ends it as "outside", before anything
// outside the tree is read. Server thread only; no state.
#include "webserver/httpd.h"

#include "core/main_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxLinks = 32;
constexpr size_t kLinkTextMax = 4999;

void split_into(const std::string& text, std::deque<std::string>* out, bool front)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (front)
        out->insert(out->begin(), parts.begin(), parts.end());
    else
        out->insert(out->end(), parts.begin(), parts.end());
}

std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty())
            out += '/';
        out += p;
    }
    return out;
}

std::string join_rest(const std::string& first, const std::deque<std::string>& rest)
{
    std::string out = first;
    for (const std::string& p : rest) {
        if (!out.empty())
            out += '/';
        out += p;
    }
    return out;
}

} // namespace

int path_resolve_links(const std::string& tree, const std::string& path, std::string* existing, std::string* pathinfo)
{
    const bool cgi = path.find("cgi-bin/") != std::string::npos;
    std::deque<std::string> rest;
    split_into(path, &rest, false);
    std::vector<std::string> checked;
    int nlinks = 0;
    std::vector<char> text(kLinkTextMax + 1);
    existing->clear();
    pathinfo->clear();
    while (!rest.empty()) {
        std::string comp = rest.front();
        rest.pop_front();
        if (comp == ".")
            continue;
        if (comp == "..") {
            if (checked.empty())
                return LINK_OUTSIDE;
            checked.pop_back();
            continue;
        }
        checked.push_back(comp);
        const std::string prefix = tree + join(checked);
        const ssize_t n = readlink(prefix.c_str(), text.data(), kLinkTextMax);
        if (n < 0) {
            if (errno == EINVAL)
                continue; // exists, not a link
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) {
                checked.pop_back();
                const std::string unchecked = join_rest(comp, rest);
                *existing = checked.empty() ? "." : join(checked);
                if (cgi) {
                    // The in-process CGI's commands are names, not files: the
                    // expanded name keeps them.
                    *existing = checked.empty() ? unchecked : *existing + "/" + unchecked;
                    if (!path.empty() && path.back() == '/')
                        *existing += '/';
                } else {
                    *pathinfo = unchecked;
                }
                return LINK_OK;
            }
            MAIN_Log_Limited("[%s]: readlink %.80s - %s\n", path.c_str(), strerror(errno));
            return LINK_FAILED;
        }
        if (++nlinks > kMaxLinks) {
            MAIN_Log_Limited("[%s]: too many symlinks in %.80s\n", path.c_str());
            return LINK_FAILED;
        }
        std::string link(text.data(), static_cast<size_t>(n));
        checked.pop_back();
        if (!link.empty() && link[0] == '/') {
            // Absolute: only a place inside the tree continues the walk.
            const std::string top = tree.substr(0, tree.size() - 1);
            if (link.compare(0, tree.size(), tree) != 0 && link != top)
                return LINK_OUTSIDE;
            link.erase(0, std::min(link.size(), tree.size()));
            checked.clear();
        }
        split_into(link, &rest, true);
    }
    *existing = checked.empty() ? "." : join(checked);
    return LINK_OK;
}
