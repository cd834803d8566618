// The agent as a Windows service. A start by the service control manager
// runs the same start-up and services as a console start, with its settings
// and log in files since a service has no console; any other start (and every
// start on POSIX, where the init system supervises a plain process) is a
// console start.
#pragma once

#include <optional>
#include <string>

namespace agent {

// When the service control manager started this process: reports the start,
// prepares the settings file and the log, runs `body`, and returns the exit
// status once the service has stopped. Otherwise returns nothing at once.
std::optional<int> runAsServiceIfStarted(int (*body)());

// True once the process runs as the service.
bool runningAsService();

// Tells the manager that the service has stopped with `exitCode` before the
// process ends; nothing when not a service.
void reportServiceStopped(int exitCode);

// Where the service keeps its files: the machine's common application data
// folder (C:\ProgramData) and Talvek in it, the folder the installer makes.
// Asked of the shell rather than taken from %ProgramData%, which a service's
// environment need not carry (Wine gives it another folder).
std::string serviceDataDirectory();

// The settings file and log of this start. A service reads
// %ProgramData%\Talvek\agent.env and logs to agent.log beside it unless
// AGENT_ENV_FILE or AGENT_LOG_FILE name others; a console start uses them only
// when named. A settings file that others may read or change, or a log that
// cannot be opened, ends the agent with a fatal line.
void prepareSettingsAndLog(bool service);

}  // namespace agent
