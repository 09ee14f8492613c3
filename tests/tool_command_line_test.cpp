// The tools' command lines, each tool run as a program: a table per tool of
// good and bad arguments with the exit status and what it says, on which
// stream. Every tool answers --help and -h with its usage on standard output
// and exit 0; a wrong command line gets a message on standard error naming
// the argument and exit 2, before anything is sent or made. Then what each
// tool says when the world is not as it should be: no reply, no box, a
// refused connection, a part too big, a run root without its stand-ins.
//
// A tool that would send runs on loopback or in a test namespace.
#include "system/image.h"
#include "tests/support/emulation.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/temp_folder.h"

#include <cjson/cJSON.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs each built tool as its own process from a chosen working folder and checks its exit status
// and both output streams against a table of rows per tool. run_in wraps the argument list in "sh
// -c", which changes folder, sends standard error to a temporary file and execs the tool, with the
// test emulator in front when argv[0] is a target program. check_table puts the three help rows in
// front, runs every row and hands both streams to expect_text. The ToolTable tests add checks on
// files made or left unmade, and the ToolOnLoopback tests run tools inside the loopback LAN
// fixture against a simulated encoder or unreachable addresses.
const std::string kBin = RX_BINARY_DIR;

// status keeps -1 when the process could not start, outlived the timeout or ended by a signal, so
// any row that expects 0, 1 or 2 fails then.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv (a program of the build, perhaps behind "ip netns exec NS") in
// `cwd` with standard output and error apart.
ToolRun run_in(const std::string& cwd, const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               int timeoutMs = 60000)
{
    // A fresh folder per call holds the two capture files: standard output reaches outPath through
    // proc.Start, and standard error reaches errPath through the shell's redirection.
    TestFolder files;
    const std::string outPath = files.path("out");
    const std::string errPath = files.path("err");
    // The trailing "sh" becomes $0, so "$@" is exactly the tool's argument list, and exec makes
    // the tool's exit status the shell's. cwd and errPath stand inside single quotes, so neither
    // may contain one.
    std::vector<std::string> all{"sh", "-c", "cd '" + cwd + "' && exec \"$@\" 2>'" + errPath + "'", "sh"};
    // The emulator goes in front only when IsTargetProgram accepts argv[0]; behind a prefix such
    // as "ip netns exec", argv[0] is the prefix's program instead.
    if (!argv.empty() && IsTargetProgram(argv[0]))
        all.insert(all.end(), TestEmulator().begin(), TestEmulator().end());
    all.insert(all.end(), argv.begin(), argv.end());
    ToolRun run;
    TestProcess proc;
    int status = 0;
    // Only a normal exit sets run.status. Both files are read in every case, so a failed row still
    // shows whatever the tool printed.
    if (proc.Start(all, outPath, env) && proc.Wait(timeoutMs, &status) && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = ReadFileText(outPath);
    run.err = ReadFileText(errPath);
    return run;
}

// One row: the arguments, the exit status and a text that standard output
// and standard error hold ("": the stream must be empty; "*": not looked at).
struct Row {
    std::vector<std::string> args;
    // Expected exit status; check_table also demands the usage text on standard error whenever
    // this is 2.
    int status;
    std::string out;
    std::string err;
};

// Joins the arguments with single spaces and keeps the first 60 characters of each, so a row such
// as the 1024-space request stays short in failure messages; {"--port","99999","{}"} becomes
// "--port 99999 {}".
std::string shown(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args)
        text += (text.empty() ? "" : " ") + a.substr(0, 60);
    return text;
}

void expect_text(const std::string& got, const std::string& want, const char* stream, const std::string& row)
{
    if (want == "*")
        return;
    if (want.empty()) {
        EXPECT_EQ(got, "") << stream << " of: " << row;
    } else {
        // Any other want is a substring test: "--count 0" passes when it appears anywhere in the
        // message.
        EXPECT_NE(got.find(want), std::string::npos) << stream << " of: " << row << "\n" << got;
    }
}

// The table of one tool, its help rows first: every tool has them.
void check_table(const std::string& tool, std::vector<Row> rows, const std::string& cwd = "/",
                 const std::vector<std::string>& prefix = {})
{
    // The trailing space means "usage: rx_ctl" must be followed by a space, so another tool whose
    // name merely starts the same way does not match.
    const std::string usage = "usage: " + tool + " ";
    // Inserted at the front, so the help rows run before any row that could send or make
    // something.
    rows.insert(rows.begin(), {{{"--help"}, 0, usage, ""},
                               {{"-h"}, 0, usage, ""},
                               // Help wins over whatever else stands there.
                               {{"--bogus", "-h"}, 0, usage, ""}});
    for (const Row& row : rows) {
        // prefix (for example a namespace's exec command) comes first, then the tool's full path
        // in the build folder, then the row's arguments.
        std::vector<std::string> argv = prefix;
        argv.push_back(kBin + "/" + tool);
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        // Every row is a separate process started in cwd, so relative names in a row resolve
        // against that folder.
        const ToolRun run = run_in(cwd, argv);
        const std::string name = tool + " " + shown(row.args);
        EXPECT_EQ(run.status, row.status) << name << "\nout: " << run.out << "\nerr: " << run.err;
        expect_text(run.out, row.out, "stdout", name);
        expect_text(run.err, row.err, "stderr", name);
        // A wrong command line must print the usage on standard error as well as its own message.
        if (row.status == 2)
            expect_text(run.err, usage, "stderr", name);
    }
}

// Shared requests: matrix get waits for replies, matrix set is expected to have none by design,
// and ip get (seq 7, device "All_TX") is sent to the simulated encoder in the loopback test.
const std::string kMatrixGet =
    R"({"request":{"cmd":"matrix get","hostid":"aabbccddeeff","seq":1,"device":[{"id":"All"}]}})";
const std::string kMatrixSet = R"({"request":{"cmd":"matrix set","hostid":"aabbccddeeff","seq":1,)"
                               R"("device":[{"id":"All"}]},"rxsource":{"txid":"2"}})";
const std::string kIpGet = R"({"request":{"cmd":"ip get","hostid":"aabbccddeeff","seq":7,"device":[{"id":"All_TX"}]}})";

// A UDP port on loopback that nothing holds.
std::string free_port()
{
    TcpListener probe;
    std::string why;
    return probe.Listen("127.0.0.1", 0, &why) ? std::to_string(probe.port()) : "9";
}

class ToolTable : public testing::Test {
  protected:
    // Each test gets its own folder, and most tables run with it as the working folder.
    TestFolder tmp;
};

TEST_F(ToolTable, RxCtl)
{
    // With nothing on this port, matrix get ends with exit 1 after the 300 ms wait, while matrix
    // set ends with exit 0 because no reply is expected.
    const std::string port = free_port();
    check_table("rx_ctl", {
                              {{"-x", "{}"}, 2, "", "rx_ctl: unknown option -x"},
                              {{"--port", "99999", "{}"}, 2, "", "--port 99999: not a whole number from 1 to 65535"},
                              {{"--wait", "abc", "{}"}, 2, "", "--wait abc: not a whole number"},
                              {{"--count", "0", "{}"}, 2, "", "--count 0"},
                              {{"--to", "box", "{}"}, 2, "", "--to box: not an IPv4 address"},
                              {{"{}", "--port"}, 2, "", "--port needs a value"},
                              {{}, 2, "", "the JSON text is missing"},
                              {{"{}", "{}"}, 2, "", "one request at a time"},
                              {{R"({"request":)"}, 2, "", "the request is not JSON: error at character 12"},
                              // Not there: the command line's fault, not a taken port's.
                              {{"--iface", "rxno0", "{}"}, 2, "", "rx_ctl: --iface rxno0: no such interface\n"},
                              {{"--encode", "{}"}, 0, "e30AAA==\n", ""},
                              {{"--to", "127.0.0.1", "--port", port, "--bind", "0", "--wait", "300", kMatrixGet},
                               1,
                               "",
                               "rx_ctl: no reply from 127.0.0.1:" + port + " within 300 ms"},
                              {{"--to", "127.0.0.1", "--port", port, "--bind", "0", kMatrixSet},
                               0,
                               "",
                               "\"matrix set\" has no reply by design"},
                          });
}

TEST_F(ToolTable, RxMcuSim)
{
    // "bare" is an empty folder, so it is a folder but no run root. In the "--busy 1" row the
    // expected message shows that "1" is read as a second run root, not as a value.
    ASSERT_EQ(mkdir(tmp.path("bare").c_str(), 0700), 0);
    check_table("rx_mcu_sim",
                {
                    {{}, 2, "", "the run root ROOT is missing"},
                    {{"a", "b"}, 2, "", "one run root only"},
                    {{"bare", "--late", "abc"}, 2, "", "--late abc: not a whole number from 0 to 600000"},
                    {{"bare", "--dev", "/dev/tty0"}, 2, "", "--dev /dev/tty0: not a UART"},
                    {{"bare", "--busy", "1"}, 2, "", "one run root only"},
                    // Relative folders are taken from the working directory.
                    {{"nowhere"}, 1, "", "rx_mcu_sim: ROOT " + tmp.path("nowhere") + ": no such folder"},
                    {{"bare"}, 1, "", "is no run root (no dev/mem): make it first with rx_mkroot " + tmp.path("bare")},
                },
                tmp.dir());
}

TEST_F(ToolTable, RxMkroot)
{
    // The row {"root"} names the folder relatively, so rx_mkroot must resolve it against
    // tmp.dir(); that is why the success text holds the full path.
    const std::string made = tmp.path("root");
    check_table("rx_mkroot",
                {
                    {{}, 2, "", "the folder DIR is missing"},
                    {{"a", "b"}, 2, "", "one folder only"},
                    {{"/"}, 2, "", "the machine's own root folder cannot be a run root"},
                    {{"/tmp/.."}, 2, "", "the machine's own root folder cannot be a run root"},
                    {{"new", "--tty1", "/dev/tty0"}, 2, "", "--tty1 /dev/tty0: not a pseudo-terminal /dev/pts/<n>"},
                    {{"new", "--tty2"}, 2, "", "--tty2 needs a value"},
                    {{"/proc/version/root"}, 1, "", "rx_mkroot: cannot create the run root /proc/version/root"},
                    {{"root"}, 0, "rx_mkroot: " + made + " is a run root", ""},
                },
                tmp.dir());
    // The rows that name "new" all fail on their options, and this checks that none of them
    // created the folder first.
    EXPECT_EQ(access(tmp.path("new").c_str(), F_OK), -1) << "a wrong command line makes nothing";
    struct stat st {};
    EXPECT_EQ(stat((made + "/proc/mtd").c_str(), &st), 0) << "the relative folder was made a run root";
}

TEST_F(ToolTable, RxMkimage)
{
    const std::string small = tmp.path("small");
    // "kernel" is 6 bytes, the size printed for both parts in the success row.
    std::ofstream(small) << "kernel";
    const std::string big = tmp.path("big");
    // 0x80000 + 1 = 524289 bytes, one more than boot's 512 KiB (524288), which gives the "do not
    // fit" row.
    std::ofstream(big) << std::string(0x80000 + 1, 'b');
    const std::string out = tmp.path("fw.bin");
    // The success row passes the model option through this variable; it is the same "-m" the other
    // rows spell out.
    const std::string model = "-m";
    std::ofstream(tmp.path("empty")) << "";
    // Data for "param": a parameter record that lets the box take later
    // images, one whose names would not, and bytes that are no record.
    auto param_file = [&](const char* file, const char* hybrid, char fill) {
        ImageInfo_S info{};
        info.ii_magic = IMAGE_MAGIC;
        ImageSetText(info.ii_name_hybrid, hybrid);
        std::string data(0x1000, fill);
        ImageInfo_Encode(info, reinterpret_cast<uint8_t*>(&data[0]));
        if (fill == 'r')
            data[0] = 'r';
        std::ofstream(tmp.path(file)) << data;
        return tmp.path(file);
    };
    // Three inputs: a record the image accepts, one whose hybrid name ends in "TX" that the table
    // expects to be refused as a lockout, and one with a spoiled start.
    const std::string param = param_file("param", "VKX-K7500HYRX", 'p');
    const std::string lockout = param_file("lockout", "VKX-K7500HYTX", 'p');
    const std::string noRecord = param_file("norecord", "VKX-K7500HYRX", 'r');
    check_table(
        "rx_mkimage",
        {
            {{"-o", "x", "kernel=" + small}, 2, "", "the box model is missing (-m MODEL)"},
            {{"-m", "M", "kernel=" + small}, 2, "", "the output file is missing (-o FILE)"},
            {{"-o", "x", "-m", "M"}, 2, "", "no part: give at least one PART=DATA"},
            {{"-o", "x", "-m", "M", "kernel"}, 2, "", "kernel: a part is PART=DATA"},
            {{"-o", "x", "-m", "M", "-v", "1.256", "kernel=" + small}, 2, "", "-v 1.256: the version"},
            {{"-o", "x", "-m", std::string(32, 'm'), "kernel=" + small}, 2, "", "longer than 31 characters"},
            {{"-o", "x", "-m", "M", "bogus=" + small},
             2,
             "",
             "the box has no partition \"bogus\" (it has boot (512 KiB), kernel (3072 KiB)"},
            {{"-o", "x", "-m", "M", "boot=" + big}, 1, "", "524289 bytes do not fit the partition boot (524288 bytes)"},
            {{"-o", "x", "-m", "M", "kernel=" + tmp.path("none")}, 1, "", "cannot read " + tmp.path("none")},
            {{"-o", "x", "-m", "", "kernel=" + small}, 2, "", "the box model is empty (-m MODEL)"},
            {{"-o", "x", "-m", "M", "kernel=" + small, "boot=" + small, "kernel=" + big},
             2,
             "",
             "kernel=" + big + ": the partition kernel is named twice"},
            {{"-o", "x", "-m", "M", "boot=" + tmp.path("empty")},
             2,
             "",
             "boot=" + tmp.path("empty") + ": " + tmp.path("empty") + " is empty"},
            {{"-o", "x", "-m", "M", "param=" + small},
             2,
             "",
             "param=" + small + ": 6 bytes do not hold the parameter record (848 bytes)"},
            {{"-o", "x", "-m", "M", "param=" + noRecord},
             2,
             "",
             "param=" + noRecord + ": the data does not begin with a parameter record (magic 0x27051956)"},
            {{"-o", "x", "-m", "M", "param=" + lockout},
             2,
             "",
             "param=" + lockout +
                 ": the parameter record's names (\"\", hybrid \"VKX-K7500HYTX\") would make the box refuse every "
                 "later image"},
            {{"-o", out, model, "PWZ-K7600", "-v", "2.3", "kernel=" + small, "boot=" + small},
             0,
             "rx_mkimage: wrote " + out +
                 ", 65548 bytes: model PWZ-K7600, version 2.3, name VKX-K7500HYRX, "
                 "hybrid name VKX-K7500HYRX\n  kernel   6 bytes of 3145728\n"
                 "  boot     6 bytes of 524288\n",
             ""},
            {{"-o", tmp.path("param.bin"), "-m", "PWZ-K7600", "param=" + param},
             0,
             "  param    4096 bytes of 1048576\n",
             ""},
        },
        tmp.dir());
    // Every row that names "-o x" is refused, so the file must not exist even where the refusal
    // came after parsing, as with the oversized part.
    EXPECT_EQ(access(tmp.path("x").c_str(), F_OK), -1) << "a refused part writes no file";
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The file size must match the 65548 bytes reported on standard output by the success row.
    EXPECT_EQ(st.st_size, 65548);
}

TEST_F(ToolTable, RxUpload)
{
    const std::string file = tmp.path("fw.bin");
    // A 10-byte firmware file; every row that gets past parsing fails, either on resolution or on
    // the connection.
    std::ofstream(file) << "0123456789";
    // Nothing listens on this port, so the last row must end with "connection refused" and exit 1.
    const std::string port = free_port();
    check_table("rx_upload",
                {
                    {{}, 2, "", "the box ADDR:PORT is missing"},
                    {{"127.0.0.1", "--firmware", file}, 2, "", "127.0.0.1: not ADDR:PORT"},
                    {{"127.0.0.1:99999", "--firmware", file}, 2, "", "127.0.0.1:99999: not ADDR:PORT"},
                    {{"127.0.0.1:" + port}, 2, "", "give either --firmware FILE or --picture FILE"},
                    {{"127.0.0.1:" + port, "--firmware", file, "--picture", file}, 2, "", "give either"},
                    {{"127.0.0.1:" + port, "--kernel", file}, 2, "", "unknown option --kernel"},
                    {{"127.0.0.1:" + port, "--firmware", tmp.path("none")}, 1, "", "cannot read the file"},
                    {{"box.invalid:5888", "--firmware", file}, 1, "", "cannot resolve the box's name box.invalid"},
                    {{"127.0.0.1:" + port, "--firmware", file},
                     1,
                     "",
                     "rx_upload: cannot connect to 127.0.0.1:" + port + ": connection refused\n"},
                },
                tmp.dir());
}

TEST_F(ToolTable, RxWebcmd)
{
    // "bare" has no pipes at all; the run root below gets a FIFO at /mnt/mtd/fifoc2s with no
    // reader, so the two folders give different messages.
    ASSERT_EQ(mkdir(tmp.path("bare").c_str(), 0700), 0);
    TestRunRoot root;
    ASSERT_EQ(mkfifo(root.path("/mnt/mtd/fifoc2s").c_str(), 0600), 0);
    check_table("rx_webcmd",
                {
                    {{}, 2, "", "the run root DIR and the JSON request are missing"},
                    {{"bare"}, 2, "", "the JSON request is missing"},
                    {{"bare", "{}", "{}"}, 2, "", "one request at a time"},
                    {{"bare", std::string(1024, ' ')}, 2, "", "the request has 1024 bytes; the box takes 1 to 1023"},
                    {{"nowhere", "{}"}, 1, "", "rx_webcmd: DIR " + tmp.path("nowhere") + ": no such folder"},
                    {{"bare", "{}"}, 1, "", "no decoder has run on " + tmp.path("bare")},
                    {{root.dir(), "{}"}, 1, "", "no decoder reads " + root.path("/mnt/mtd/fifoc2s")},
                    // Refused before the pipe is opened.
                    {{"bare", "not json"}, 2, "", "the request is not JSON: error at character 1 (\"not json\")"},
                    {{root.dir(), R"({"a":)"}, 2, "", "the request is not JSON: error at character 6"},
                },
                tmp.dir());
}

TEST_F(ToolTable, RtspDump)
{
    // Used by the refused-connection row; the video path is checked afterwards to make sure no
    // file was created.
    const std::string port = free_port();
    const std::string video = tmp.path("v.h264");
    check_table("rtsp_dump",
                {
                    {{}, 2, "", "the URL is missing"},
                    {{"notaurl"}, 2, "", "notaurl: not an rtsp:// URL"},
                    {{"http://h/x"}, 2, "", "not an rtsp:// URL"},
                    {{"rtsp:///x"}, 2, "", "no host in the URL"},
                    {{"rtsp://h:99999/x"}, 2, "", "the port is not a number from 1 to 65535"},
                    {{"rtsp://h/x", "--transport", "sctp"}, 2, "", "--transport sctp: not udp, tcp or multicast"},
                    {{"rtsp://h/x", "--seconds", "abc"}, 2, "", "--seconds abc"},
                    {{"rtsp://h/x", "--seconds", "0"}, 2, "", "--seconds 0"},
                    {{"rtsp://h/x", "--video", tmp.path("no/such/v")}, 1, "", "--video " + tmp.path("no/such/v")},
                    // Standard output holds what the RTSP library prints.
                    {{"rtsp://127.0.0.1:" + port + "/x", "--seconds", "5", "--video", video},
                     1,
                     "*",
                     "connection refused: nothing listens at 127.0.0.1:" + port},
                },
                tmp.dir());
    // The refused connection must not leave an empty recording at the video path.
    EXPECT_EQ(access(video.c_str(), F_OK), -1) << "no empty recording is left";
}

TEST_F(ToolTable, TxSim)
{
    // No cwd is given, so these rows run in "/".
    check_table("tx_sim", {
                              {{"--id", "abc"}, 2, "", "--id abc: not a whole number from 1 to 762"},
                              {{"--port", "99999"}, 2, "", "--port 99999"},
                              {{"--deviceid", "xyz"}, 2, "", "--deviceid xyz: not 12 hex digits"},
                              {{"--group", "10.0.0.1"}, 2, "", "--group 10.0.0.1: not an IPv4 multicast group"},
                              {{"--ip", "a.b"}, 2, "", "--ip a.b: not an IPv4 address"},
                              {{"--control", "f"}, 2, "", "--control works with --links only"},
                              {{"http://x/"}, 2, "", "http://x/: not an rtsp:// URL"},
                              {{"--check=1"}, 2, "", "--check takes no value"},
                          });
}

TEST_F(ToolTable, RxDaemonSim)
{
    check_table("rx_daemon_sim", {
                                     {{"extra"}, 2, "", "unexpected argument extra (RX_ROOT names the run root)"},
                                     {{"--iface"}, 2, "", "--iface needs a value"},
                                 });
    // The entry "RX_ROOT" has no "=" and goes with the expectation that the tool reports the
    // variable as not set and exits 1.
    const ToolRun run = run_in(tmp.dir(), {kBin + "/rx_daemon_sim"}, {"RX_ROOT"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("RX_ROOT is not set"), std::string::npos) << run.err;
}

TEST_F(ToolTable, RxWebd)
{
    check_table("rx_webd",
                {
                    {{"root"}, 2, "", "the port is missing (--port N)"},
                    {{"--port", "80"}, 2, "", "the run root ROOT is missing"},
                    {{"root", "--port", "99999"}, 2, "", "--port 99999: not a whole number from 0 to 65535"},
                    {{"nowhere", "--port", "80"}, 1, "", "ROOT " + tmp.path("nowhere") + ": no such folder"},
                },
                tmp.dir());
    // "root" resolves to tmp.path("root") and differs from RX_ROOT, which the tool treats as a
    // command-line fault (exit 2).
    const ToolRun run = run_in(tmp.dir(), {kBin + "/rx_webd", "root", "--port", "80"}, {"RX_ROOT=/elsewhere"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("ROOT " + tmp.path("root") + " and RX_ROOT /elsewhere name different run roots"),
              std::string::npos)
        << run.err;
}

// What goes to the group goes to every box of the LAN: here a namespace with
// loopback alone, where a simulated encoder takes the group.
class ToolOnLoopback : public LoopbackLanTest {};

TEST_F(ToolOnLoopback, RxCtlTellsWhereItSentAndPrintsRepliesAsJson)
{
    TestFolder tmp;
    const std::string record = tmp.path("requests");
    TestProcess tx;
    const std::string txOut = tmp.path("tx.out");
    ASSERT_TRUE(tx.Start(Exec({kBin + "/tx_sim", "--iface", "lo", "--id", "5", "--deviceid", "0a0b0c0d0e05", "--ip",
                               "127.0.0.1", "--record", record}),
                         txOut));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(txOut).find("tx_sim: ready") != std::string::npos; }, 30000))
        << ReadFileText(txOut);

    // Help sends nothing.
    ToolRun run = run_in(tmp.dir(), Exec({kBin + "/rx_ctl", "-h", kIpGet}));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("usage: rx_ctl"), std::string::npos);

    run = run_in(tmp.dir(), Exec({kBin + "/rx_ctl", "--iface", "lo", kIpGet}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("rx_ctl: sent to the group 239.255.255.250:8002 (every box on the LAN of lo)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("rx_ctl: reply from 127.0.0.1:8002"), std::string::npos) << run.err;
    // One reply, one line of JSON.
    ASSERT_EQ(CountOf(run.out, "\n"), 1u) << run.out;
    cJSON* reply = cJSON_Parse(run.out.c_str());
    ASSERT_NE(reply, nullptr) << run.out;
    EXPECT_EQ(cJSON_GetObjectItem(reply, "id")->valueint, 5);
    EXPECT_STREQ(cJSON_GetObjectItem(reply, "ip")->valuestring, "127.0.0.1");
    cJSON_Delete(reply);

    run = run_in(tmp.dir(), Exec({kBin + "/rx_ctl", "--iface", "lo", "--pretty", "--count", "1", kIpGet}));
    ASSERT_EQ(run.status, 0) << run.err;
    // --pretty spreads the reply over several lines, so more than three newlines means it was
    // indented.
    EXPECT_GT(CountOf(run.out, "\n"), 3u) << run.out;

    // Two sends reached the encoder (plain and --pretty); a third "ip get" would mean the help run
    // sent too.
    EXPECT_EQ(CountOf(ReadFileText(record), "\"ip get\""), 2u) << "the help sent nothing\n" << ReadFileText(record);
}

// rtsp_dump tells a server that refuses from one that cannot be reached.
TEST_F(ToolOnLoopback, RtspDumpTellsAnUnreachableServer)
{
    TestFolder tmp;
    const ToolRun run = run_in(tmp.dir(), Exec({kBin + "/rtsp_dump", "rtsp://10.99.0.1/x", "--seconds", "20"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("rtsp_dump: cannot open rtsp://10.99.0.1/x: 10.99.0.1 is unreachable"), std::string::npos)
        << run.err;
}

// rx_upload says why it has no connection.
TEST_F(ToolOnLoopback, RxUploadTellsNoRoute)
{
    TestFolder tmp;
    std::ofstream(tmp.path("fw.bin")) << "0123456789";
    // "fw.bin" is relative and found in tmp.dir(); with no route the connect fails with "network
    // is unreachable".
    const ToolRun run = run_in(tmp.dir(), Exec({kBin + "/rx_upload", "10.99.0.1:5888", "--firmware", "fw.bin"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("rx_upload: cannot connect to 10.99.0.1:5888: network is unreachable"), std::string::npos)
        << run.err;
}

// A run root without the stand-ins rx_mkroot makes: rx_main says so once,
// with the way to make them, and the HDMI transceiver's missing bus is not
// told on every pass.
TEST_F(ToolOnLoopback, RxMainTellsOnceThatTheRunRootLacksItsStandIns)
{
    // Runs the same start-up twice: once on a bare run root, where the hint must appear exactly
    // once, and once after rx_mkroot, where it must not appear.
    for (bool made : {false, true}) {
        SCOPED_TRACE(made ? "made by rx_mkroot" : "bare");
        TestRunRoot root;
        if (made) {
            ASSERT_EQ(RunProgram({kBin + "/rx_mkroot", root.dir()}), 0);
        }
        TestProcess rx;
        const std::string out = root.path("/out.txt");
        ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, {"RX_IFACE=lo", "RX_ROOT=" + root.dir()}));
        // The start-up sequence ends 2 s after the stream thread starts; the
        // transceiver thread has made many passes by then.
        ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("]: avahi-daemon") != std::string::npos; }, 60000))
            << ReadFileText(out);
        // The process is stopped before its output is read, so the counts cover all it printed.
        rx.Stop();
        const std::string text = ReadFileText(out);
        const std::string hint = "rx_main: the run root " + root.dir() +
                                 " lacks the box's stand-ins that rx_mkroot makes (/proc/mtd, /dev/i2c-0, ";
        EXPECT_EQ(CountOf(text, hint), made ? 0u : 1u) << text;
        EXPECT_EQ(CountOf(text, "build/rx_mkroot " + root.dir() + "\n"), made ? 0u : 1u) << text;
        // The transceiver's own open error must never reach standard output; the missing bus is
        // instead logged once in .host/devices.log, and only for the bare root.
        EXPECT_EQ(CountOf(text, "Open /dev/i2c-0 error!"), 0u) << text;
        EXPECT_EQ(CountOf(ReadFileText(root.path("/.host/devices.log")), "/dev/i2c-0: missing"), made ? 0u : 1u);
    }
}

TEST(RxMainWithoutARunRoot, SuggestsMakingOneFirst)
{
    // Run from "/" with RX_ROOT given without a value, rx_main must exit 1 and point to rx_mkroot.
    const ToolRun run = run_in("/", {RX_MAIN_PATH}, {"RX_ROOT"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("rx_main: RX_ROOT is not set: on a PC the decoder runs only inside a run root; make one "
                           "first with build/rx_mkroot DIR, then run RX_ROOT=DIR build/rx_main"),
              std::string::npos)
        << run.err;
    // The message must not mention mktemp.
    EXPECT_EQ(run.err.find("mktemp"), std::string::npos) << run.err;
}

} // namespace
