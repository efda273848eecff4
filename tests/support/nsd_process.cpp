/*
 * Writes an NSD configuration for one zone on a loopback port, with its pid file, zone list,
 * transfer state, transfer directory and log inside `dir`, then starts NSD with that configuration
 * as a Process, in the foreground. Optional lines are added only when the settings ask for them.
 */
#include "nsd_process.h"

#include "test_files.h"

namespace test_support {

std::unique_ptr<Process> startNsd(const std::string& nsd_binary, const std::string& dir,
                                  uint16_t port, const NsdZone& zone, const NsdSettings& settings) {
  // username and chroot are set to empty strings, and database to an empty path, so every file NSD
  // is told to use lies under dir; server-count 1 asks for a single server process.
  // minimal-responses appears only when requested, and tcp-timeout takes the seconds from the
  // settings.
  writeFile(dir + "/nsd.conf",
            "server:\n"
            "  ip-address: 127.0.0.1@" +
                std::to_string(port) +
                "\n"
                "  username: \"\"\n"
                "  chroot: \"\"\n"
                "  zonesdir: \"" +
                dir +
                "\"\n"
                "  pidfile: \"" +
                dir +
                "/nsd.pid\"\n"
                "  database: \"\"\n"
                "  zonelistfile: \"" +
                dir +
                "/zone.list\"\n"
                "  xfrdfile: \"" +
                dir +
                "/xfrd.state\"\n"
                "  xfrdir: \"" +
                dir +
                "\"\n"
                "  logfile: \"" +
                dir +
                "/nsd.log\"\n"
                "  server-count: 1\n"
                "  tcp-timeout: " +
                std::to_string(settings.tcp_timeout_s) + "\n" +
                (settings.minimal_responses ? "  minimal-responses: yes\n" : "") +
                "remote-control:\n"
                "  control-enable: no\n"
                "zone:\n"
                "  name: " +
                zone.name +
                "\n"
                "  zonefile: \"" +
                zone.file + "\"\n");
  // -d keeps NSD in the foreground as the forked child itself, so the Process can signal, kill and
  // reap it; its output is appended to nsd.out.
  return std::make_unique<Process>(
      std::vector<std::string>{nsd_binary, "-d", "-c", dir + "/nsd.conf"},
      ProcessOptions{.cwd = dir, .log_path = dir + "/nsd.out"});
}

}  // namespace test_support
