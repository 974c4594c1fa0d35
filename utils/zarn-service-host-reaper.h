// The host's reaper.
#ifndef ZARN_SERVICE_HOST_REAPER_H
#define ZARN_SERVICE_HOST_REAPER_H

// When orphans come to this process (it is pid 1 of its namespace, or a
// child subreaper), forks: the child returns and goes on as the host; this
// process stays behind, reaps every child that ends, hands SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 on to the host, and ends
// as the host ends. Otherwise returns at once. Call before any thread is
// started.
void service_host_reap_orphans(void);

#endif
