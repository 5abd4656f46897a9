// The usage text of a service program and its answer to "--help" or an unknown argument. Every
// service program takes the same switches (see ServiceHost.h) and reads some of the same
// variables; this says those once, in one form, around each program's own words: what it runs,
// what INSTALL and UNINSTALL do beside the unit, its files and its own variables.
// No state; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace kelvara::platform {

// One variable of the usage's "Environment:" list. A "\n" in the text starts a line under the
// text's first; a name (or a list of names, on several lines) too long for its column puts the
// text on the line below.
struct ServiceUsageVariable {
  std::string name;
  std::string text;
};

struct ServiceUsage {
  std::string program;    // "kelvarasvc"
  std::string unitName;   // the service's name: the unit is <unitName>.service
  std::string runs;       // what it runs without a switch: "the Kelvara Backup server"
  std::string install;    // what INSTALL does; "\n" starts a line under the first
  std::string uninstall;  // what UNINSTALL does
  std::string files;      // the paragraph on its files, lines ended by "\n"
  std::vector<ServiceUsageVariable> variables;  // in the order listed
};

// Variables that every service program reads, worded once for all of them.
ServiceUsageVariable SystemdDirVariable();
ServiceUsageVariable SystemRootVariable();
ServiceUsageVariable ShmPrefixVariable();

// The whole usage, beginning with "usage: <program>".
std::string ServiceUsageText(const ServiceUsage& usage);

// Answers the command line before the program opens or creates anything: a request for help
// prints the usage to standard output (status 0); an argument that is no switch, or switches
// that exclude each other, print a line naming them and the usage to standard error (status 2).
// -1 when the command line is one to run.
int AnswerHelpOrUnknownArgument(int argc, const char* const* argv, const ServiceUsage& usage);

}  // namespace kelvara::platform
