// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_export_test.cpp - -W's files for Prometheus: both formats from a table of devices, the
// exporter's bounded memory of gone devices, and each file's write: whole, by a rename, with
// the umask's mode, and a failure said when it starts and when it ends.
#include "probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

static struct in_addr addr_of(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// A table of plain records, the names held by the test.
struct fleet {
    std::vector<std::string> names;
    std::vector<export_device> items;
    void add(const char *addr, const std::string &name, const char *ifname, const char *mac, int up)
    {
        names.push_back(name);
        export_device d = {};
        d.addr = addr_of(addr);
        d.len = name.size();
        snprintf(d.ifname, sizeof d.ifname, "%s", ifname);
        snprintf(d.mac, sizeof d.mac, "%s", mac);
        d.up = up;
        items.push_back(d);
    }
    const export_device *table()
    {
        for (size_t i = 0; i < items.size(); i++)
            items[i].name = &names[i][0];
        return items.data();
    }
};

template <typename F> static std::string written(F format)
{
    char *buf = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    format(out);
    fclose(out);
    std::string text(buf, size);
    free(buf);
    return text;
}

// The file_sd list holds the devices present alone, each label a JSON string as -j writes
// it, the MAC only when known, name_hex only for a name that is no UTF-8; nobody is "[]".
TEST(ExportFormat, FileSdListsThePresentOnes)
{
    fleet f;
    f.add("10.0.0.1", "alpha", "eth0", "02:00:00:00:00:01", 1);
    f.add("10.0.0.2", "gone", "eth0", "", 0);
    f.add("10.0.0.3", std::string("q\"b\\\n\xff", 6), "eth1", "", 1);
    const export_device *t = f.table();
    EXPECT_EQ(written([&](FILE *out) { export_format_sd(out, t, 3, 9100); }),
              "[\n"
              "  {\"targets\": [\"10.0.0.1:9100\"], \"labels\": {\"pellsorn_name\": \"alpha\", "
              "\"pellsorn_interface\": \"eth0\", \"pellsorn_mac\": \"02:00:00:00:00:01\"}},\n"
              "  {\"targets\": [\"10.0.0.3:9100\"], \"labels\": {\"pellsorn_name\": "
              "\"q\\\"b\\\\\\u000a\\ufffd\", \"pellsorn_name_hex\": \"7122625c0aff\", "
              "\"pellsorn_interface\": \"eth1\"}}\n"
              "]\n");
    EXPECT_EQ(written([&](FILE *out) { export_format_sd(out, t + 1, 1, 9100); }), "[]\n")
        << "a fleet of gone devices alone must be an empty list";
}

// The metrics: every device, 1 or 0, label values escaped as the text format requires, UTF-8
// throughout; the count of those present; the last search only once there was one.
TEST(ExportFormat, MetricsKeepTheGoneOnesAtZero)
{
    struct row {
        std::string name;
        const char *label;  // what follows name= in the series
        const char *fault;
    } rows[] = {
        {"alpha", "\"alpha\"", "a plain name changed"},
        {"a\"b", "\"a\\\"b\"", "a double quote not escaped"},
        {"a\\b", "\"a\\\\b\"", "a backslash not escaped"},
        {"a\nb", "\"a\\nb\"", "a line feed not escaped: it would end the series"},
        {"caf\xc3\xa9\tx", "\"caf\xc3\xa9\tx\"", "UTF-8 or a tab escaped, which the format does not"},
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\",name_hex=\"61ff62\"", "no U+FFFD and name_hex for a byte that is no UTF-8"},
        {"", "\"\"", "the empty name"},
    };
    for (const row &r : rows) {
        fleet f;
        f.add("10.0.0.9", r.name, "eth0", "", 0);
        const export_device *t = f.table();
        std::string text = written([&](FILE *out) { export_format_metrics(out, t, 1, NULL); });
        std::string want = std::string("pellsorn_device_up{address=\"10.0.0.9\",name=") + r.label +
                           ",interface=\"eth0\"} 0\n";
        EXPECT_NE(text.find(want), std::string::npos) << r.fault << ":\n" << text;
    }
    fleet f;
    f.add("10.0.0.1", "alpha", "eth0", "02:00:00:00:00:01", 1);
    f.add("10.0.0.2", "bravo", "eth0", "", 0);
    const export_device *t = f.table();
    export_search last = {0.6125, 1800000000.25};
    EXPECT_EQ(written([&](FILE *out) { export_format_metrics(out, t, 2, &last); }),
              "# HELP pellsorn_device_up Whether the device answers (1) or went (0), by -W of "
              "pellsorn-probe.\n"
              "# TYPE pellsorn_device_up gauge\n"
              "pellsorn_device_up{address=\"10.0.0.1\",name=\"alpha\",interface=\"eth0\","
              "mac=\"02:00:00:00:00:01\"} 1\n"
              "pellsorn_device_up{address=\"10.0.0.2\",name=\"bravo\",interface=\"eth0\"} 0\n"
              "# HELP pellsorn_devices Devices that answer.\n"
              "# TYPE pellsorn_devices gauge\n"
              "pellsorn_devices 1\n"
              "# HELP pellsorn_search_duration_seconds How long the last search took.\n"
              "# TYPE pellsorn_search_duration_seconds gauge\n"
              "pellsorn_search_duration_seconds 0.613\n"
              "# HELP pellsorn_last_search_timestamp_seconds When the last search ended, in "
              "seconds since the epoch.\n"
              "# TYPE pellsorn_last_search_timestamp_seconds gauge\n"
              "pellsorn_last_search_timestamp_seconds 1800000000.250\n");
}

static std::string names_of(const exporter &x)
{
    std::string s;
    for (size_t i = 0; i < x.count; i++)
        s += std::string(x.items[i].name, x.items[i].len) + (x.items[i].up ? "+ " : "- ");
    return s;
}

// Past the limit the device that went first is forgotten, never one present; a rename or a
// return is the same entry; the file_sd file is due only after a change of the set.
TEST(Exporter, ForgetsTheOldestGoneOnesPastItsLimit)
{
    exporter x;
    export_start(&x, NULL, 9100, NULL);
    x.sd_path = "unused";  // events are kept only for a file; none is written here
    x.limit = 3;
    const char *addrs[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    const char *names[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(export_event(&x, addr_of(addrs[i]), names[i], 1, "", "", '+'), 0);
    x.sd_stale = 0;
    export_event(&x, addr_of(addrs[1]), "b", 1, "", "", '-');
    EXPECT_EQ(x.sd_stale, 1) << "a device gone did not make the file_sd file due";
    export_event(&x, addr_of(addrs[0]), "a", 1, "", "", '-');
    export_event(&x, addr_of(addrs[2]), "c2", 2, "", "", '~');
    EXPECT_EQ(names_of(x), "a- b- c2+ ") << "a rename made a second entry";
    export_event(&x, addr_of(addrs[3]), "d", 1, "", "", '+');
    EXPECT_EQ(names_of(x), "a- c2+ d+ ") << "not the device that went first was forgotten";
    export_event(&x, addr_of(addrs[0]), "a", 1, "", "", '+');
    export_event(&x, addr_of(addrs[4]), "e", 1, "", "", '+');
    EXPECT_EQ(names_of(x), "a+ c2+ d+ e+ ") << "a device present was forgotten, or one back made a second entry";
    export_free(&x);
}

static std::string file_text(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (f == NULL)
        return "(none)";
    int c;
    while ((c = getc(f)) != EOF)
        s += (char)c;
    fclose(f);
    return s;
}

// Standard error while fn runs.
template <typename F> static std::string said(F fn)
{
    fflush(stderr);
    char name[] = "/tmp/probe-export-err.XXXXXX";
    int fd = mkstemp(name);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::string text = file_text(name);
    unlink(name);
    return text;
}

// Both files at start, whole, with 0644 less the umask and nothing left beside them; a folder
// that cannot be written said once, and once more when the file is written again.
TEST(Exporter, WritesWholeFilesAndSaysAFailureTwice)
{
    char dir[] = "/tmp/probe-export.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string sd = std::string(dir) + "/t/targets.json", prom = std::string(dir) + "/pellsorn.prom";
    mode_t was = umask(027);
    exporter x;
    std::string err = said([&] { export_start(&x, sd.c_str(), 9100, prom.c_str()); });
    EXPECT_NE(err.find(sd + ": No such file or directory; the watch goes on"), std::string::npos) << err;
    EXPECT_NE(file_text(prom).find("pellsorn_devices 0\n"), std::string::npos) << file_text(prom);
    EXPECT_EQ(file_text(prom).find("pellsorn_search_duration_seconds"), std::string::npos)
        << "a search's figures before any search";
    struct stat st;
    ASSERT_EQ(stat(prom.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the umask not honoured";
    export_event(&x, addr_of("10.0.0.1"), "alpha", 5, "", "", '+');
    err = said([&] { export_searched(&x, NULL); });
    EXPECT_EQ(err, "") << "a failure that goes on said again";
    ASSERT_EQ(mkdir((std::string(dir) + "/t").c_str(), 0755), 0);
    umask(022);
    err = said([&] { export_searched(&x, NULL); });
    EXPECT_NE(err.find(sd + ": written again"), std::string::npos) << err;
    EXPECT_EQ(file_text(sd).rfind("[\n  {\"targets\": [\"10.0.0.1:9100\"]", 0), 0u) << file_text(sd);
    EXPECT_NE(file_text(prom).find("name=\"alpha\",interface=\"\"} 1\n"), std::string::npos) << file_text(prom);
    umask(was);
    int files = 0;
    for (std::string d : {std::string(dir), std::string(dir) + "/t"}) {
        DIR *h = opendir(d.c_str());
        ASSERT_NE(h, nullptr);
        while (struct dirent *e = readdir(h))
            files += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        closedir(h);
    }
    EXPECT_EQ(files, 3) << "a temporary file left beside the files (or one missing)";
    export_free(&x);
    unlink(sd.c_str());
    unlink(prom.c_str());
    rmdir((std::string(dir) + "/t").c_str());
    rmdir(dir);
}
