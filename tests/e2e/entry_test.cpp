// The program entry as a process: usage, help, version, unknown words and an
// invalid registry.
#include <gtest/gtest.h>

#include <string>

#include "run.hpp"

namespace kelvra::e2e {
namespace {

// The fixed banner; descriptions start in the 54th column.
const std::string kBanner =
    "kelvctl \u2014 Kelvra node management\n"
    "\n"
    "Joining a panel:\n"
    "  kelvctl join --code <join-code>                    Provision this server as a node\n"
    "  kelvctl join --code <c> --dry-run                  Preflight only, install nothing\n"
    "  kelvctl join --reset                               Forget this node's identity\n"
    "\n"
    "Agent API and certificates:\n"
    "  kelvctl ca init|token new|revoke|issue-client|serve  Mini-CA (panel side)\n"
    "  kelvctl agent join <ca-host> --token <t>           Certificate only, no provisioning\n"
    "  kelvctl agent serve|renew|status                   Run and maintain the API\n"
    "  kelvctl user serve                                 Serve the account API (customer-facing)\n"
    "\n"
    "Registered operations:\n";

// The leading newline leaves a blank line after the list, because the last operation line already
// ends in its own newline. The constant is defined ahead of kUsage and kTestbedUsage on purpose:
// all of these are namespace-scope strings built at start-up in the order they appear in this
// file, so a string that is concatenated from others must come after them, or it would read
// strings that are not constructed yet.
const std::string kDocs = "\nDocumentation: https://docs.kelvra.io/node\n";

// The operations the shipped program registers so far, in two parts around
// where the test bed's own operations sort in.
const std::string kShipped =
    "  kelvctl account add                        Create an account with resource limits\n"
    "  kelvctl account brand                      Put an account on a brand\n"
    "  kelvctl account limits                     Change an account's resource limits\n"
    "  kelvctl account list                       List accounts\n"
    "  kelvctl account remove                     Remove an account\n"
    "  kelvctl account suspend                    Suspend an account\n"
    "  kelvctl account unsuspend                  Unsuspend an account\n"
    "  kelvctl addon allow                        Set the firewall allowlist of an addon's ports\n"
    "  kelvctl addon install                      Install an ecosystem addon on this node\n"
    "  kelvctl addon list                         List the ecosystem addons and their state\n"
    "  kelvctl addon remove                       Remove an addon, its ports and its record\n"
    "  kelvctl addon status                       Show one addon with its service and ports\n"
    "  kelvctl alias add                          Add an alias or forwarder\n"
    "  kelvctl alias list                         List aliases and forwarders\n"
    "  kelvctl alias remove                       Remove an alias or forwarder\n"
    "  kelvctl app attach                         Bring one application installation under management\n"
    "  kelvctl app auto                           Show or set the node's application auto-update timer and window\n"
    "  kelvctl app bulk                           Update, re-measure, set the policy of or take out of service several installations at once\n"
    "  kelvctl app detach                         Stop managing an application (the installation is left alone)\n"
    "  kelvctl app inspect                        Re-measure an application's card now\n"
    "  kelvctl app install                        Install an application from the platform mirror\n"
    "  kelvctl app list                           List the managed applications, with their card\n"
    "  kelvctl app maintenance                    Take an application out of service, or put it back, through its own switch\n"
    "  kelvctl app maintenance-list               Which installations are out of service, and which cannot be\n"
    "  kelvctl app mirror list                    What the platform mirror carries on this node's channel\n"
    "  kelvctl app mirror sync                    Fetch the signed application catalogue from the platform mirror\n"
    "  kelvctl app policy                         Set an installation's auto-update policy\n"
    "  kelvctl app recipes                        List the applications this node can install\n"
    "  kelvctl app requirements                   What an application needs from a website, and whether it has it\n"
    "  kelvctl app restore                        Put an installation back from a restore point\n"
    "  kelvctl app runs                           The engine's history for an installation\n"
    "  kelvctl app scan                           Find application installations and bring them under management\n"
    "  kelvctl app snapshots                      The restore points an installation has\n"
    "  kelvctl app update                         Update an application behind a restore point, with checks and automatic rollback\n"
    "  kelvctl app update-all                     Carry out every installation's auto-update policy, each behind a restore point\n"
    "  kelvctl autoresponder clear                Stop a mailbox's vacation reply\n"
    "  kelvctl autoresponder list                 List autoresponders\n"
    "  kelvctl autoresponder set                  Set a vacation reply for a mailbox\n"
    "  kelvctl autoresponder show                 Show a mailbox's autoresponder\n"
    "  kelvctl backup account                     Back up one account in the Kelvra account format\n"
    "  kelvctl backup accounts                    Back up every account\n"
    "  kelvctl backup configure                   Set the backup target, schedules and retention\n"
    "  kelvctl backup credential set              Store the repository password and target credentials\n"
    "  kelvctl backup destination check           Try a backup destination from this machine: reach it, and write to it\n"
    "  kelvctl backup init                        Create the restic repository if it does not exist yet\n"
    "  kelvctl backup items                       List the items inside one of an account's backups\n"
    "  kelvctl backup list                        List snapshots in the repository\n"
    "  kelvctl backup node                        Take a node snapshot now\n"
    "  kelvctl backup prune                       Apply retention and free the space it releases\n"
    "  kelvctl backup restore account             Restore an account from a backup\n"
    "  kelvctl backup restore item                Restore one item out of a backup\n"
    "  kelvctl backup restore node                Restore files from a node snapshot\n"
    "  kelvctl backup restore preflight           What a restore would need before it starts: space, repository, lock\n"
    "  kelvctl backup restore verify              Check a restored account against what its backup says it holds\n"
    "  kelvctl backup restoretest                 Restore a sample out of the newest snapshot and check it came back\n"
    "  kelvctl backup status                      Show the backup policy, the repository and the last runs\n"
    "  kelvctl backup client add                  Give a machine a login and a repository on this backup server\n"
    "  kelvctl backup client remove               Withdraw a client's login; its repository and key are kept\n"
    "  kelvctl backup client set                  Change a client's retention or addresses without a new login\n"
    "  kelvctl backup target prune                Apply each client's retention on this backup server\n"
    "  kelvctl backup target serve                Serve append-only repositories to other machines (rest-server)\n"
    "  kelvctl backup target status               Show the backup server: rest-server, its clients, the last retention pass and the panel watch\n"
    "  kelvctl backup target watch                Watch the panel from this backup server and mail when it is gone\n"
    "  kelvctl backup target check-panel          Look at the panel once and mail if it has been gone too long\n"
    "  kelvctl backup target-key add              Add the backup server's prune key to this machine's repository\n"
    "  kelvctl backup unlock                      Clear a stale repository lock left by a run that died\n"
    "  kelvctl brand list                         List the brands this node renders pages for\n"
    "  kelvctl brand remove                       Remove a brand and its rendered pages\n"
    "  kelvctl brand set                          Create or update a brand's tokens\n"
    "  kelvctl brand show                         Show one brand and the pages it renders\n"
    "  kelvctl cpguard act                        Quarantine, restore, disable or delete an infected file\n"
    "  kelvctl cpguard detections                 List infected and suspicious files the scanner logged\n"
    "  kelvctl cpguard lfd set                    Turn the cPGuard log monitor on or off\n"
    "  kelvctl cpguard lfd status                 Report the cPGuard log monitor (brute force) and its jails\n"
    "  kelvctl cpguard scans                      List the malware scans this node has run\n"
    "  kelvctl cpguard scan                       Show one scan and what it found\n"
    "  kelvctl cpguard scan start                 Start a malware scan\n"
    "  kelvctl cron add                           Schedule a task for a hosting account\n"
    "  kelvctl cron list                          The scheduled tasks of a hosting account\n"
    "  kelvctl cron remove                        Delete a scheduled task\n"
    "  kelvctl cron run                           Run a scheduled task now, without changing the schedule\n"
    "  kelvctl cron set                           Change a scheduled task, or switch it off\n"
    "  kelvctl db add                             Create a database and its user\n"
    "  kelvctl db check                           Check a database's tables, reporting each as it finishes\n"
    "  kelvctl db detail                          One database in detail: size, contents and its tables\n"
    "  kelvctl db engine set                      Switch this node between MariaDB and Oracle MySQL\n"
    "  kelvctl db engine show                     Show the database engine this node runs\n"
    "  kelvctl db export                          Export a database to a file in the account's home\n"
    "  kelvctl db grant                           Grant a database user access to a database\n"
    "  kelvctl db grant list                      List the users granted on a database\n"
    "  kelvctl db host add                        Allow a database login to connect from another address\n"
    "  kelvctl db host list                       List the addresses a database login may connect from\n"
    "  kelvctl db host remove                     Stop allowing a database login to connect from an address\n"
    "  kelvctl db import                          Import a dump from the account's home into one of its databases\n"
    "  kelvctl db import analyze                  Read a dump and report what importing it would do\n"
    "  kelvctl db limits default                  Set the node-wide default database limits\n"
    "  kelvctl db limits set                      Set an account's database connection and query limits\n"
    "  kelvctl db limits show                     Show the per-user database limits\n"
    "  kelvctl db list                            List databases\n"
    "  kelvctl db optimize                        Optimize a database's tables, reclaiming unused space\n"
    "  kelvctl db passwd                          Give a database user a new password\n"
    "  kelvctl db peer add                        Let another Kelvra machine reach this database server\n"
    "  kelvctl db peer list                       List the machines this database server answers for\n"
    "  kelvctl db peer remove                     Stop letting a machine reach this database server\n"
    "  kelvctl db remove                          Remove a database and its user\n"
    "  kelvctl db repair                          Repair the tables of a database whose engine supports it\n"
    "  kelvctl db revoke                          Take a database user's access to a database away\n"
    "  kelvctl db series list                     Show the MariaDB series catalogue and the one this node serves\n"
    "  kelvctl db series set                      Put this node on a MariaDB series (refused while it holds a database)\n"
    "  kelvctl db tuner apply                     Apply the recommended database configuration, with rollback\n"
    "  kelvctl db tuner rollback                  Put the previous database configuration back\n"
    "  kelvctl db tuner status                    Report the database tuning agent and its recommendation\n"
    "  kelvctl db user add                        Create a database user without a database\n"
    "  kelvctl db user list                       List database users and their grants\n"
    "  kelvctl db user remove                     Remove a database user\n"
    "  kelvctl dns credential list                List the stored DNS provider credentials\n"
    "  kelvctl dns credential remove              Remove a stored DNS provider credential\n"
    "  kelvctl dns credential set                 Store an API credential for a hosted DNS backend\n"
    "  kelvctl dns dnssec check                   Check whether the parent zone carries this zone's DS\n"
    "  kelvctl dns dnssec default                 Set whether new zones are signed\n"
    "  kelvctl dns dnssec disable                 Stop signing a zone\n"
    "  kelvctl dns dnssec enable                  Sign a zone and print its DS records\n"
    "  kelvctl dns dnssec show                    Show a zone's signing keys and DS records\n"
    "  kelvctl dns nameserver clear               Drop an account's nameserver set so it follows the node again\n"
    "  kelvctl dns nameserver create              Publish a vanity nameserver name and check its glue\n"
    "  kelvctl dns nameserver delete              Withdraw a vanity nameserver's addresses\n"
    "  kelvctl dns nameserver glue                Ask the parent registry whether a nameserver's glue is published\n"
    "  kelvctl dns nameserver set                 Set the nameservers for new zones\n"
    "  kelvctl dns nameserver show                Show the node and per-account nameserver sets\n"
    "  kelvctl dns notify                         Send a NOTIFY for a zone\n"
    "  kelvctl dns preflight                      Check whether names point at this platform, and which nameservers belong here\n"
    "  kelvctl dns primary add                    Register a primary to transfer zones from\n"
    "  kelvctl dns primary list                   List the primaries this secondary serves\n"
    "  kelvctl dns primary remove                 Remove a primary\n"
    "  kelvctl dns provider default               Set the backend new zones are created on\n"
    "  kelvctl dns provider list                  List every zone and the backend that serves it\n"
    "  kelvctl dns provider set                   Bind a zone to a DNS backend\n"
    "  kelvctl dns provider show                  Show which backend serves a zone, and whether it answers\n"
    "  kelvctl dns provider unset                 Let a zone inherit its backend again\n"
    "  kelvctl dns record add                     Add a record to a zone\n"
    "  kelvctl dns record list                    List the records of a zone\n"
    "  kelvctl dns record preview                 Show what adding a record would produce, without adding it\n"
    "  kelvctl dns record remove                  Remove a record from a zone\n"
    "  kelvctl dns record remove-preview          Show what removing a record would take out, without removing it\n"
    "  kelvctl dns replication status             What each secondary is serving, against what this primary publishes\n"
    "  kelvctl dns secondary add                  Register a secondary nameserver\n"
    "  kelvctl dns secondary join-command         Show the command that subscribes a new secondary\n"
    "  kelvctl dns secondary list                 List the secondaries this primary notifies\n"
    "  kelvctl dns secondary remove               Remove a secondary nameserver\n"
    "  kelvctl dns status                         Show what the dns role is serving\n"
    "  kelvctl dns sync                           Re-apply the zone template to a zone\n"
    "  kelvctl dns tsig list                      List the TSIG keys this node holds\n"
    "  kelvctl dns tsig remove                    Remove a TSIG key\n"
    "  kelvctl dns tsig set                       Store a TSIG key for zone transfers\n"
    "  kelvctl dns zone add                       Create a zone, optionally importing an existing one\n"
    "  kelvctl dns zone diff                      Compare a zone against the provider currently serving it\n"
    "  kelvctl dns zone export                    Export a zone as a BIND master file\n"
    "  kelvctl dns zone list                      List zones on this node\n"
    "  kelvctl dns zone remove                    Remove a zone\n"
    "  kelvctl dns zone show                      Show a zone and its records\n"
    "  kelvctl domain add                         Add a domain to an account\n"
    "  kelvctl domain alias add                   Add an extra name to a website\n"
    "  kelvctl domain alias list                  List the extra names of a website\n"
    "  kelvctl domain alias remove                Remove an extra name from a website\n"
    "  kelvctl domain alias set                   Change what an alias does\n"
    "  kelvctl domain docroot                     Where a website's files are served from\n"
    "  kelvctl domain docroot preview             What changing a website's document root would touch\n"
    "  kelvctl domain docroot revert              Put a website's document root back where it was\n"
    "  kelvctl domain docroot set                 Serve a website from a different directory\n"
    "  kelvctl domain list                        List domains\n"
    "  kelvctl domain protect add                 Ask for a password before serving a folder\n"
    "  kelvctl domain protect list                List the password-protected folders of a website\n"
    "  kelvctl domain protect remove              Serve a folder without a password again\n"
    "  kelvctl domain protect revoke              Take a login out of a protected folder\n"
    "  kelvctl domain protect grant               Add a login to a protected folder, or change its password\n"
    "  kelvctl domain remove                      Remove a domain\n"
    "  kelvctl dropin history                     List the kept previous versions of a drop-in\n"
    "  kelvctl dropin list                        List the config drop-ins on this node\n"
    "  kelvctl dropin remove                      Remove a service's drop-in\n"
    "  kelvctl dropin rollback                    Put a kept version of a drop-in back\n"
    "  kelvctl dropin set                         Write a service's drop-in, validate it and apply it\n"
    "  kelvctl dropin show                        Show one service's drop-in\n"
    "  kelvctl dropin targets                     List the services that accept a drop-in\n"
    "  kelvctl faults list                        Hosting accounts that were stopped at a ceiling, newest first\n"
    "  kelvctl faults scan                        Compare the resource counters against the last pass now\n"
    "  kelvctl faults show                        What was running when one fault happened\n"
    "  kelvctl files chmod                        Set the permissions of a file or directory\n"
    "  kelvctl files compress                     Create an archive from entries in a hosting account's home\n"
    "  kelvctl files extract                      Extract an archive inside a hosting account's home\n"
    "  kelvctl files list                         List a directory inside a hosting account's home\n"
    "  kelvctl files mkdir                        Create a directory inside a hosting account's home\n"
    "  kelvctl files fixperms                     Restore the default permissions (755 on directories, 644 on files)\n"
    "  kelvctl files read                         Read a text file inside a hosting account's home\n"
    "  kelvctl files remove                       Delete a file or directory inside a hosting account's home\n"
    "  kelvctl files rename                       Rename or move a file inside a hosting account's home\n"
    "  kelvctl files trash empty                  Delete one entry \xE2\x80\x94 or everything \xE2\x80\x94 in the wastebasket for good\n"
    "  kelvctl files trash list                   List what is in a hosting account's wastebasket\n"
    "  kelvctl files trash purge                  Delete everything thrown away longer ago than the retention window\n"
    "  kelvctl files trash restore                Put something back out of the wastebasket\n"
    "  kelvctl files write                        Write a text file inside a hosting account's home\n"
    "  kelvctl ftp add                            Create an FTP login inside a hosting account\n"
    "  kelvctl ftp list                           List the FTP logins of a hosting account\n"
    "  kelvctl ftp passwd                         Set a new password for an FTP login\n"
    "  kelvctl ftp remove                         Delete an FTP login\n"
    "  kelvctl ftp status                         Show the FTPS service, its certificate and its logins\n"
    "  kelvctl git adopt                          Bring a checkout that is already in the home under management\n"
    "  kelvctl git branch save                    Keep the commits that are only on this machine, under a name\n"
    "  kelvctl git branches                       A repository's branches\n"
    "  kelvctl git checkout                       Switch a repository's working copy to another branch or commit\n"
    "  kelvctl git clone                          Clone a repository into an account's home\n"
    "  kelvctl git deploy                         Publish a commit as a new release\n"
    "  kelvctl git deploy configure               Say where a repository publishes to\n"
    "  kelvctl git rollback                       Put the previous release back\n"
    "  kelvctl git diff                           What differs between two points in a repository\n"
    "  kelvctl git divergence                     What diverged between a working copy and its remote\n"
    "  kelvctl git fetch                          Fetch a repository's remote without changing the working copy\n"
    "  kelvctl git forget                         Take a repository out of management, leaving the files\n"
    "  kelvctl git show                           One repository, with what the machine says about it now\n"
    "  kelvctl git init                           Create an empty repository in an account's home\n"
    "  kelvctl git key add                        Generate a deploy key for reaching a private repository\n"
    "  kelvctl git key remove                     Delete a deploy key\n"
    "  kelvctl git list                           List an account's repositories and deploy keys\n"
    "  kelvctl git log                            A repository's history\n"
    "  kelvctl git protect                        Set which branches this platform refuses to throw work away on\n"
    "  kelvctl git pull                           Bring a repository's working copy up to date with its remote\n"
    "  kelvctl git remove                         Delete a repository's working copy and its record\n"
    "  kelvctl git reset                          Take the remote's version of the branch back into the working copy\n"
    "  kelvctl git status                         What has changed in a repository's working copy\n"
    "  kelvctl git token add                      Store an access token for reaching a private https remote\n"
    "  kelvctl git token remove                   Delete an access token\n"
    "  kelvctl import cpanel                      Import an account from a cPanel archive (cpmove/pkgacct)\n"
    "  kelvctl import cpanel-server               Migrate every account of a cPanel/WHM server\n"
    "  kelvctl import directadmin                 Import an account from a native DirectAdmin user backup\n"
    "  kelvctl import directadmin-server          Migrate every account of a DirectAdmin server\n"
    "  kelvctl import plesk                       Import a subscription from a Plesk backup\n"
    "  kelvctl import plesk-server                Migrate every subscription of a Plesk server\n"
    "  kelvctl import run                         Show one migration run, account by account\n"
    "  kelvctl import run remove                  Remove a migration run and everything it staged\n"
    "  kelvctl import run report                  The verification report of one account in a migration run\n"
    "  kelvctl import runs                        List the migration runs on this node\n"
    "  kelvctl import upload remove               Delete a staged migration backup and its bytes\n"
    "  kelvctl import uploads                     List the migration backups staged on this node\n"
    "  kelvctl integration list                   List the integrations this node knows\n"
    "  kelvctl integration show                   Show one integration with its state and version\n"
    "  kelvctl ip account clear                   Put an account back on the address it inherits\n"
    "  kelvctl ip account set                     Give an account a default address for all its sites and mail\n"
    "  kelvctl ip account show                    Show which address an account's sites and mail default to\n"
    "  kelvctl ip add                             Add an address to this node\n"
    "  kelvctl ip assign                          Bind a domain to one of the node's addresses\n"
    "  kelvctl ip list                            List the node's addresses and the sites on them\n"
    "  kelvctl ip migrate list                    Every address migration on this node\n"
    "  kelvctl ip migrate measure                 Count what still arrives on the old address\n"
    "  kelvctl ip migrate overlap                 Repoint the sites; both addresses serve from here on\n"
    "  kelvctl ip migrate preflight               Put the new address on the interface and check the node survived it\n"
    "  kelvctl ip migrate release                 Let the old address go \xE2\x80\x94 the one step nothing does by itself\n"
    "  kelvctl ip migrate start                   Plan the replacement of one of this node's addresses\n"
    "  kelvctl ip migrate status                  Where this migration is: phase, plan, measurements and checklist\n"
    "  kelvctl ip migrate stop                    Abandon a migration and put the sites back on the old address\n"
    "  kelvctl ip migrate ttl                     Lower the TTL of every record that will move\n"
    "  kelvctl ip remove                          Take an address off this node\n"
    "  kelvctl ip unassign                        Put a domain back on the shared pool\n"
    "  kelvctl litespeed purge                    Purge the LSCache of one website\n"
    "  kelvctl litespeed console                  Issue a one-time sign-on for the LiteSpeed WebAdmin console\n"
    "  kelvctl litespeed status                   Show the LiteSpeed edition, cache and console\n"
    "  kelvctl logs sources                       List the logs this node can show, and what keeps them\n"
    "  kelvctl logs tail                          Read the tail of one log, with level, date and text filters\n"
    "  kelvctl mail disable                       Stop delivering a domain's mail here; it follows its MX\n"
    "  kelvctl mail dkim show                     Show a domain's DKIM record\n"
    "  kelvctl mail enable                        Deliver a domain's mail on this node\n"
    "  kelvctl mail gateway clear                 Receive mail directly again\n"
    "  kelvctl mail gateway plan                  Apply the panel's resolved gateway plan for this node\n"
    "  kelvctl mail gateway set                   Publish a mail gateway as this node's MX\n"
    "  kelvctl mail gateway show                  Show the mail gateway in front of this node\n"
    "  kelvctl mail hostname set                  Publish mail.<domain> and put it on the certificate, or not\n"
    "  kelvctl mail limits hits                   Senders that reached a limit\n"
    "  kelvctl mail limits set                    Change the outgoing mail limits\n"
    "  kelvctl mail limits show                   Show the outgoing mail limits\n"
    "  kelvctl mail mtasts set                    Set a domain's MTA-STS mode (testing, enforce or off)\n"
    "  kelvctl mail queue bounce                  Give up on queued messages and return them to their senders\n"
    "  kelvctl mail queue delete                  Remove queued messages without telling anybody\n"
    "  kelvctl mail queue deliver                 Attempt delivery of queued messages now\n"
    "  kelvctl mail queue hold                    Park queued messages so they are not attempted\n"
    "  kelvctl mail queue list                    What is waiting in the mail queue (envelope metadata only)\n"
    "  kelvctl mail queue release                 Put held messages back in the queue\n"
    "  kelvctl mail records                       Show the DNS records a mail domain needs\n"
    "  kelvctl mail relay-client add              Let a server without the mail role send through this one\n"
    "  kelvctl mail relay-client list             List the servers that send their mail through this one\n"
    "  kelvctl mail relay-client remove           Stop relaying for a server\n"
    "  kelvctl mail relayhost clear               Stop sending this web server's mail through a mail server\n"
    "  kelvctl mail relayhost set                 Send this web server's mail through a mail server\n"
    "  kelvctl mail relayhost show                Show the mail server this web server sends through\n"
    "  kelvctl mail reports set                   Turn a domain's DMARC and TLS report address on or off\n"
    "  kelvctl mail security collect              Parse the reports that have been delivered since the last pass\n"
    "  kelvctl mail security reports              Read the DMARC and TLS reports a domain received\n"
    "  kelvctl mail security show                 Show a domain's DMARC, MTA-STS and TLS-RPT state\n"
    "  kelvctl mail senders                       Who sent the outgoing mail, and from where\n"
    "  kelvctl mail smarthost clear               Deliver outbound mail directly again\n"
    "  kelvctl mail smarthost set                 Relay outbound mail through a smarthost\n"
    "  kelvctl mail smarthost show                Show the outbound smarthost\n"
    "  kelvctl mail status                        Show mail delivery per domain\n"
    "  kelvctl mail track                         Track what happened to individual messages (envelope metadata only)\n"
    "  kelvctl mail track show                    Show one message's delivery attempts\n"
    "  kelvctl mailbox add                        Create a mailbox\n"
    "  kelvctl mailbox list                       List mailboxes\n"
    "  kelvctl mailbox passwd                     Change a mailbox password\n"
    "  kelvctl mailbox quota                      Change a mailbox quota\n"
    "  kelvctl mailbox remove                     Remove a mailbox\n"
    "  kelvctl mailbox senders add                Always allow or always block a sender\n"
    "  kelvctl mailbox senders list               List a mailbox's allowed and blocked senders\n"
    "  kelvctl mailbox senders remove             Forget a sender rule\n"
    "  kelvctl mailbox spam set                   Change a mailbox's spam settings\n"
    "  kelvctl mailbox spam show                  Show a mailbox's spam settings\n"
    "  kelvctl maillist add                       Create a mailing list\n"
    "  kelvctl maillist approve                   Deliver a post that was waiting for a moderator\n"
    "  kelvctl maillist list                      List the mailing lists on this node\n"
    "  kelvctl maillist members                   List a mailing list's members\n"
    "  kelvctl maillist moderation                List the posts waiting for a moderator\n"
    "  kelvctl maillist reject                    Discard a post that was waiting for a moderator\n"
    "  kelvctl maillist remove                    Remove a mailing list\n"
    "  kelvctl maillist set                       Change a mailing list's settings\n"
    "  kelvctl maillist show                      Show one mailing list\n"
    "  kelvctl maillist subscribe                 Add a member to a mailing list\n"
    "  kelvctl maillist unsubscribe               Remove a member from a mailing list\n"
    "  kelvctl migrate approve                    Approve the dry-run report so data may move\n"
    "  kelvctl migrate checklist                  Verify the migration and report the cutover checklist\n"
    "  kelvctl migrate cutover                    Record that the owner has switched the DNS\n"
    "  kelvctl migrate db                         Stream one database off the source and restore it here\n"
    "  kelvctl migrate discover                   Read the source and report what is there\n"
    "  kelvctl migrate dns                        Read the source DNS zone and write it here\n"
    "  kelvctl migrate expire                     Wipe the credentials of every migration whose retention has run out\n"
    "  kelvctl migrate files                      Copy a directory tree from the source (rsync, or lftp over FTP)\n"
    "  kelvctl migrate finalise                   The final delta after cutover, then certificates and decommission advice\n"
    "  kelvctl migrate log                        Print one step's log\n"
    "  kelvctl migrate mail                       Copy mailboxes from the source (doveadm over imapc, or imapsync)\n"
    "  kelvctl migrate plan                       Build the migration plan and its dry-run report\n"
    "  kelvctl migrate source add                 Register a live-migration source and seal its credentials\n"
    "  kelvctl migrate source forget              Wipe a migration's source credentials\n"
    "  kelvctl migrate source list                List the live migrations on this node\n"
    "  kelvctl migrate source show                Show one live migration, its steps and its credential state\n"
    "  kelvctl migrate source test                Install this migration's key and probe every service it was given\n"
    "  kelvctl migrate status                     Where this migration is: phase, plan, dry run, checklist and steps\n"
    "  kelvctl migrate sync                       Run one pass of the plan: initial, delta or final\n"
    "  kelvctl migrate verify                     Compare the source with this node: HTTP, files, databases, mailboxes, DNS\n"
    "  kelvctl move export                        Export one service role of an account for a move\n"
    "  kelvctl move import                        Import one service role of an account after a move\n"
    "  kelvctl advisor refresh                    Re-measure the advisor's cached checks\n"
    "  kelvctl advisor snooze                     Put an advisory finding away, or bring it back\n"
    "  kelvctl advisor snoozes                    List the advisory findings that are put away\n"
    "  kelvctl capabilities                       Which operations this node refuses for lack of a role\n"
    "  kelvctl component deliver                  Install the component versions this server's channel offers\n"
    "  kelvctl doctor                             Run the node health checks\n"
    "  kelvctl firewall allow                     Always accept an address, or accept it for a while\n"
    "  kelvctl firewall apply                     Re-generate and load the firewall ruleset\n"
    "  kelvctl firewall country                   Block or unblock a country\n"
    "  kelvctl firewall deny                      Drop an address, permanently or for a while\n"
    "  kelvctl firewall geoip sync                Fetch the blocked countries' address ranges\n"
    "  kelvctl firewall list                      List the firewall's allow and deny entries\n"
    "  kelvctl firewall protect                   Set the native protections\n"
    "  kelvctl firewall provider                  Show which backend manages this node's firewall\n"
    "  kelvctl firewall provider set              Hand this node's firewall to another backend\n"
    "  kelvctl firewall remove                    Take an address off the firewall's lists\n"
    "  kelvctl firewall show                      Show the generated firewall ruleset\n"
    "  kelvctl firewall unban                     Lift a ban a log watcher set\n"
    "  kelvctl firewall watch                     Show the log watchers and what they have seen\n"
    "  kelvctl isolation set                      Turn the per-account filesystem cage off, on (basic) or full\n"
    "  kelvctl isolation status                   Show the filesystem isolation policy and what each account gets\n"
    "  kelvctl node lock                          Show whether a change is running on this node, and which\n"
    "  kelvctl mail exposure                      Count the failed mailbox logins this machine is seeing\n"
    "  kelvctl maintenance clean                  Remove unused packages and old kernels\n"
    "  kelvctl maintenance disable                Stop managing OS updates on this node\n"
    "  kelvctl maintenance enable                 Turn on OS updates inside a maintenance window\n"
    "  kelvctl node maintenance-mode              Put this machine into maintenance mode, or take it out\n"
    "  kelvctl node maintenance-mode status       Say whether this machine is in maintenance mode\n"
    "  kelvctl maintenance run                    Run the OS update pass (inside the window unless --now)\n"
    "  kelvctl maintenance status                 Show the OS maintenance policy and status\n"
    "  kelvctl platform                           What this machine runs on, and the host-side settings it needs\n"
    "  kelvctl platform set                       Set the QEMU guest agent and the fstrim schedule\n"
    "  kelvctl node power cancel                  Call off a scheduled reboot or shutdown\n"
    "  kelvctl node power reboot                  Reboot the node, gracefully\n"
    "  kelvctl node power shutdown                Shut the node down, gracefully\n"
    "  kelvctl node preflight                     Check whether this machine can carry a set of roles, changing nothing\n"
    "  kelvctl reconcile                          Re-render all configuration from /etc/kelvra\n"
    "  kelvctl release baseline                   Take the before-picture a wave gate compares against\n"
    "  kelvctl release gate                       The wave gate: how this node differs from before its update\n"
    "  kelvctl node restart-services              Restart the services still running code an update replaced\n"
    "  kelvctl role add                           Install a role on this node\n"
    "  kelvctl role placement                     Say whether customers may be placed on a role of this node\n"
    "  kelvctl role remove                        Stop serving a role on this node\n"
    "  kelvctl node rtt                           Measure the round-trip time to another host\n"
    "  kelvctl security denylist                  The certificate serials this node refuses\n"
    "  kelvctl security denylist set              Replace the certificate serials this node refuses\n"
    "  kelvctl security report                    Refused certificates, and what this node does without a panel\n"
    "  kelvctl node service                       Start, stop, restart, reload, enable or disable a service\n"
    "  kelvctl node service list                  List the node's services and what they are doing\n"
    "  kelvctl setup                              Turn a bare server into a Kelvra node\n"
    "  kelvctl node show                          Show this node's roles and addresses\n"
    "  kelvctl sshd allow list                    Show which sources may reach sshd\n"
    "  kelvctl sshd allow add                     Let a source reach sshd\n"
    "  kelvctl sshd allow apply                   Re-render the SSH allowlist onto this host's firewall\n"
    "  kelvctl sshd allow confirm                 Keep the current SSH allowlist and cancel its undo\n"
    "  kelvctl sshd allow remove                  Take a source off the SSH allowlist\n"
    "  kelvctl sshd allow rollback                Put the previous SSH allowlist back\n"
    "  kelvctl sshd exposure                      Count the failed SSH logins this machine is seeing\n"
    "  kelvctl sshd harden                        Render key-only login (PasswordAuthentication no) and make sshd read it\n"
    "  kelvctl sshd port                          Show the port sshd listens on\n"
    "  kelvctl sshd port confirm                  Keep the new SSH port and close the old one\n"
    "  kelvctl sshd port rollback                 Put the previous SSH port back\n"
    "  kelvctl sshd port set                      Move sshd to another port, with a confirmation window\n"
    "  kelvctl node sshkey add                    Add an SSH public key for a system user\n"
    "  kelvctl node sshkey list                   List the SSH keys of a system user\n"
    "  kelvctl node sshkey remove                 Remove a system user's SSH public key\n"
    "  kelvctl node store migrate                 Move Kelvra's own schemas out of the customer database engine\n"
    "  kelvctl node store remove-legacy           Drop the pre-migration copy from the customer database engine\n"
    "  kelvctl node store restore                 Load the node store back from a backup's dumps\n"
    "  kelvctl node store rollback                Point mail and DNS back at the customer database engine\n"
    "  kelvctl node store status                  Show where this node keeps Kelvra's own schemas\n"
    "  kelvctl node store upgrade                 Move the node store to a new PostgreSQL major release\n"
    "  kelvctl update                             Update the Kelvra packages\n"
    "  kelvctl update trust                       What this node accepts from the update channel\n"
    "  kelvctl versions                           Show installed and installable package versions\n"
    "  kelvctl webserver set                      Switch the webserver provider\n"
    "  kelvctl php add                            Install a PHP version\n"
    "  kelvctl php ext disable                    Disable a PHP extension for a domain\n"
    "  kelvctl php ext enable                     Enable a PHP extension for a domain's account pool\n"
    "  kelvctl php ext list                       List the PHP extensions a domain has and its build offers\n"
    "  kelvctl php list                           List installed PHP versions\n"
    "  kelvctl php override list                  List the php.ini overrides of a domain\n"
    "  kelvctl php override set                   Set a php.ini directive for a domain\n"
    "  kelvctl php override unset                 Drop a php.ini override from a domain\n"
    "  kelvctl php policy ext-allow               Let accounts enable a PHP extension on this node\n"
    "  kelvctl php policy ext-deny                Stop accounts enabling a PHP extension on this node\n"
    "  kelvctl php policy set                     Add a directive to the customer set, or change its bound\n"
    "  kelvctl php policy show                    Show the administrator bounds on per-site PHP settings\n"
    "  kelvctl php policy unset                   Take a directive out of the customer set\n"
    "  kelvctl php remove                         Remove a PHP version\n"
    "  kelvctl php requires                       What the software on a website needs from PHP, and what it loads\n"
    "  kelvctl php set                            Switch a domain to a PHP version\n"
    "  kelvctl phpmyadmin grant                   Mint a temporary database login for phpMyAdmin on a peer web server\n"
    "  kelvctl phpmyadmin signon                  Issue a one-time phpMyAdmin sign-on for an account\n"
    "  kelvctl profile apply                      Apply a node profile, or show what it would change\n"
    "  kelvctl profile list                       List the node profiles this node can apply\n"
    "  kelvctl profile show                       Describe one node profile\n"
    "  kelvctl profile status                     Show this node's profile and how far it has drifted\n"
    "  kelvctl rspamd history                     The filter's recent verdicts\n"
    "  kelvctl rspamd learn                       Teach the classifier one message\n"
    "  kelvctl rspamd status                      Show the spam filter of this node\n"
    "  kelvctl rspamd symbols                     List the filter's rules and their weights\n"
    "  kelvctl ssh disable                        Take an account's SSH access away, keeping its keys\n"
    "  kelvctl ssh enable                         Grant an account SSH access\n"
    "  kelvctl ssh show                           Show an account's SSH access and keys\n"
    "  kelvctl sshkey add                         Add an SSH public key to an account\n"
    "  kelvctl sshkey list                        List an account's SSH public keys\n"
    "  kelvctl sshkey remove                      Remove an SSH public key from an account\n"
    "  kelvctl ssl ca set                         Change the primary CA, the fallback, or the hostname certificate\n"
    "  kelvctl ssl ca show                        Show which certificate authorities this node uses\n"
    "  kelvctl ssl install                        Install a certificate and key you already have\n"
    "  kelvctl ssl issue                          Issue a certificate for a domain\n"
    "  kelvctl ssl list                           List certificates and their expiry\n"
    "  kelvctl ssl renew                          Renew one certificate or every certificate that is due\n"
    "  kelvctl ssl testca fleet                   Mark this machine as part of the test fleet, or not\n"
    "  kelvctl ssl testca show                    Show the internal ACME test CA and the root this node trusts\n"
    "  kelvctl ssl testca sync                    Install or refresh the internal test CA's root in the trust store\n"
    "  kelvctl stats collect                      Parse the access logs and the mail journal into statistics buckets\n"
    "  kelvctl stats mail                         Read stored mail statistics per domain\n"
    "  kelvctl stats report                       Read one website's full visitor report\n"
    "  kelvctl stats report-refresh               Regenerate the visitor reports of every website on this node\n"
    "  kelvctl stats web                          Read stored web statistics per domain\n";
// The shipped operations that sort after the test bed's own.
const std::string kShippedAfterTestbed =
    "  kelvctl tool add                           Install a tool on this node\n"
    "  kelvctl tool list                          List the tools this node carries and the ones it can\n"
    "  kelvctl tool remove                        Remove a tool from this node\n"
    "  kelvctl tool show                          Describe one tool\n"
    "  kelvctl tool single-tenant                 Mark this node single-tenant, or shared again\n"
    "  kelvctl usage breakdown                    Read where one account's disk space went\n"
    "  kelvctl usage refresh                      Measure one account's disk usage now\n"
    "  kelvctl usage sweep                        Measure every account that is due, inside the night window\n"
    "  kelvctl userbackup create                  Back up an account to one of its own destinations\n"
    "  kelvctl userbackup dest add                Store a backup destination and its credential for an account\n"
    "  kelvctl userbackup dest list               List an account's backup destinations\n"
    "  kelvctl userbackup dest remove             Remove a backup destination and erase its credential\n"
    "  kelvctl userbackup list                    List the backups an account holds at a destination\n"
    "  kelvctl userbackup policy set              Set the limits an account's own backups run inside\n"
    "  kelvctl userbackup policy show             Show the limits an account's own backups run inside\n"
    "  kelvctl userbackup remove                  Delete one of an account's own backups\n"
    "  kelvctl userbackup restore                 Restore an account from one of its own backups\n"
    "  kelvctl userbackup schedule                Set or remove an account's recurring backup\n"
    "  kelvctl userbackup status                  Show an account's own backup allowance, destinations and schedules\n"
    "  kelvctl waf domain set                     Set one website's firewall mode\n"
    "  kelvctl waf hits                           What the firewall rules caught, newest first\n"
    "  kelvctl waf rule exclude                   Stop one rule firing, for one website or for the machine\n"
    "  kelvctl waf rule include                   Let a rule fire again\n"
    "  kelvctl waf set                            Set the machine's firewall mode, paranoia level and threshold\n"
    "  kelvctl waf status                         Show the web application firewall and what it is set to\n"
    "  kelvctl webapps pma-remote                 Issue a phpMyAdmin sign-on for a database on another server\n"
    "  kelvctl webapps set                        Turn webmail and phpMyAdmin on or off\n"
    "  kelvctl webapps status                     Show whether webmail and phpMyAdmin are served\n"
    "  kelvctl webmail domain set                 Choose the webmail one domain is served\n"
    "  kelvctl webmail domains                    Show which webmail each mail domain is served\n"
    "  kelvctl webmail sso                        Issue a one-time webmail sign-on for a mailbox\n"
    "  kelvctl wp attach                          Bring one WordPress installation under management\n"
    "  kelvctl wp bulk                            Update, secure, set the policy of or reschedule many WordPress sites at once\n"
    "  kelvctl wp clone                           Clone a WordPress site to a staging subdomain\n"
    "  kelvctl wp clone forget                    Forget a clone relationship (both websites are left alone)\n"
    "  kelvctl wp clones                          List the staging clones on this node and what they came from\n"
    "  kelvctl wp cron                            Report how each WordPress site's scheduled tasks are run\n"
    "  kelvctl wp cron run                        Run the WordPress events that are due now\n"
    "  kelvctl wp cron set                        Run a site's scheduled tasks from the system instead of from page loads\n"
    "  kelvctl wp debug                           Switch the WordPress debug flags on or off\n"
    "  kelvctl wp detach                          Stop managing a WordPress site (the installation is left alone)\n"
    "  kelvctl wp drift                           Report which production tables changed since a staging clone was taken\n"
    "  kelvctl wp harden apply                    Apply one WordPress hardening measure, or a whole set\n"
    "  kelvctl wp harden                          List the WordPress hardening measures and which are applied\n"
    "  kelvctl wp harden revert                   Take back one reversible WordPress hardening measure\n"
    "  kelvctl wp health                          Probe whether WordPress sites boot, reach their database and serve HTTP\n"
    "  kelvctl wp indexing                        Allow or discourage search-engine indexing\n"
    "  kelvctl wp inspect                         Re-measure the site card of one or more WordPress sites\n"
    "  kelvctl wp install                         Install and provision WordPress on a domain\n"
    "  kelvctl wp list                            List WordPress installations\n"
    "  kelvctl wp login                           Mint a one-time administrator login link for a WordPress site\n"
    "  kelvctl wp maintenance                     Switch WordPress maintenance mode on or off\n"
    "  kelvctl wp plugin activate                 Activate a plugin\n"
    "  kelvctl wp plugin deactivate               Deactivate a plugin (the files stay in place)\n"
    "  kelvctl wp policy apply                    Carry out the auto-update policy across sites, each behind a restore point\n"
    "  kelvctl wp policy                          Show the WordPress auto-update policy of one or more sites\n"
    "  kelvctl wp policy set                      Set the WordPress auto-update policy of one site\n"
    "  kelvctl wp protect                         Put a WordPress site behind an HTTP password, or take it out\n"
    "  kelvctl wp push                            Push a staging site's files and/or chosen tables to production\n"
    "  kelvctl wp runs                            List the safe-update runs this node has performed\n"
    "  kelvctl wp safe-update                     Update WordPress behind a restore point, with checks and automatic rollback\n"
    "  kelvctl wp scan                            Find WordPress installations and bring them under management\n"
    "  kelvctl wp screenshot                      Capture a thumbnail of each managed WordPress site\n"
    "  kelvctl wp sites                           List the WordPress sites under management, with their site card\n"
    "  kelvctl wp snapshot                        Take a restore point of a WordPress site\n"
    "  kelvctl wp snapshots                       List the restore points on this node\n"
    "  kelvctl wp snapshot remove                 Delete a WordPress restore point\n"
    "  kelvctl wp restore                         Put a WordPress restore point back\n"
    "  kelvctl wp toggles                         Read the maintenance, debug, indexing and password switches of a site\n"
    "  kelvctl wp update                          Update WordPress core, a plugin or a theme on one site\n"
    "  kelvctl wp updates                         List the WordPress core, plugin and theme updates available\n"
    "  kelvctl wp verify                          Verify WordPress core files against the published checksums\n"
    "  kelvctl wp vuln                            Match the vulnerability feed against every managed WordPress site\n"
    "  kelvctl wp vuln status                     Report the state, sources and attribution of the local vulnerability feed\n"
    "  kelvctl wp vuln sync                       Fetch the mirrored WordPress vulnerability feed onto this node\n";
// The complete usage text of the shipped program, compared byte for byte below, so a new, renamed
// or reworded operation fails these tests until its line here matches. The list does not follow
// the alphabet of the printed words: "advisor refresh" stands after "move import". A new line
// therefore goes exactly where the program prints it, and into kShippedAfterTestbed when it
// belongs behind the test bed's operations. Putting it in the wrong one of the two halves can
// leave this string right and still break kTestbedUsage.
const std::string kUsage = kBanner + kShipped + kShippedAfterTestbed + kDocs;

// The test-bed's operations with a command-line form, by operation name; the
// long form is not cut; aliases and the operation without a form are not
// listed.
const std::string kTestbedUsage = kBanner + kShipped +
    "  kelvctl testbed echo                       Echo one word back\n"
    "  kelvctl testbed an-exceptionally-long-command-word A command form longer than its column\n" +
    kShippedAfterTestbed + kDocs;

// Pins the two ways to get the usage text. Asking for it is a success with status 0, while giving
// no word at all is a usage error with status 2. Both print the same text on standard output, so a
// script can tell them apart by the status alone.
TEST(Entry, HelpAndNoArguments) {
  // Three spellings of one request, the plain word, the short flag and the long flag, must be
  // indistinguishable from outside: same status, same text, same stream.
  for (const char* word : {"help", "-h", "--help"}) {
    // The first element of the list is the name the program is started under and the words of the
    // command line follow it, so this run is the command "kelvctl help" on the first pass. The
    // login shell test at the end relies on the same first element to change what the program
    // does.
    Ran r = RunProgram(Kelvctl(), {"kelvctl", word});
    // The checks use EXPECT, which records a failure and goes on, so one broken spelling does not
    // hide the result of the other two. The streamed word tells which pass of the loop failed, as
    // the source position is the same for all three.
    EXPECT_EQ(r.status, 0) << word;
    // This is an exact comparison, not a search: the padding between a command and its
    // description, the blank lines and the final newline all count. A description changed in the
    // program by one letter shows up here first.
    EXPECT_EQ(r.out, kUsage) << word;
    // Requested help must leave standard error empty, so that piping it into a pager or a file
    // carries the whole text and nothing is left on the terminal.
    EXPECT_EQ(r.err, "") << word;
  }
  // With the program name as its sole element the list stands for a command line without any word,
  // the one case where there is nothing to look up or to quote in a message.
  Ran bare = RunProgram(Kelvctl(), {"kelvctl"});
  // Status 2 is shared with the unknown word tested further down: in both cases no command was
  // found to run. A command that was found but was called wrongly gives 1, as the agent and join
  // tests show.
  EXPECT_EQ(bare.status, 2);
  // The text goes to standard output although the status reports an error. This differs from an
  // unknown word, which leaves standard output empty and puts the same text on standard error
  // behind a message.
  EXPECT_EQ(bare.out, kUsage);
  // There is no complaint beside the usage: the status is the sole sign that something was missing
  // from the command line.
  EXPECT_EQ(bare.err, "");
}

// Pins the version line for its three spellings. The expected text is put together at compile
// time, so this test has to be built with the same version as the program it runs, or it fails on
// a correct program.
TEST(Entry, Version) {
  // "-v" stands for the version here and is not a verbosity switch; giving it another meaning at
  // the top level would break this test.
  for (const char* word : {"version", "-v", "--version"}) {
    // The extra word checks that whatever follows the version word has no influence: it is neither
    // refused nor reported. This is unlike the join, where an additional positional word is an
    // error.
    Ran r = RunProgram(Kelvctl(), {"kelvctl", word, "ignored"});
    // A superfluous word does not turn the request into a usage error, so the status stays 0 with
    // "ignored" on the command line.
    EXPECT_EQ(r.status, 0) << word;
    // Adjacent string literals are joined by the compiler, so the macro must expand to a quoted
    // literal and not to a bare number. With a macro of "1.2.3" the expected output is "kelvctl
    // 1.2.3" and a newline: one line, with no banner and no build details, which a script can
    // split at the space.
    EXPECT_EQ(r.out, "kelvctl " KELVRA_EXPECTED_VERSION "\n") << word;
    // The extra word causes no warning either. Together with the check of standard output this
    // proves that it is passed over in silence.
    EXPECT_EQ(r.err, "");
  }
}

// A first word that the program does not know must fail with status 2, print nothing on standard
// output, and explain itself on standard error with the offending word followed by the complete
// usage. The test walks through several kinds of wrong word to show that they all end in this one
// path.
TEST(Entry, UnknownCommand) {
  // Each word covers a different near miss. "frobnicate" is plain nonsense, "Join" and "Help"
  // differ from real words in their capital letter and prove that matching is case-sensitive, and
  // "-x" shows that an unknown flag in first place is treated like an unknown word instead of
  // getting a flag error of its own.
  for (const char* word : {"frobnicate", "Join", "-x", "Help"}) {
    // The second word is there to show that it plays no part: the message expected below names the
    // first word and says nothing of "more".
    Ran r = RunProgram(Kelvctl(), {"kelvctl", word, "more"});
    // The status equals that of a bare "kelvctl", so a caller can read 2 as "no such command"
    // without parsing the text.
    EXPECT_EQ(r.status, 2) << word;
    // Nothing may reach standard output here. A caller that captures the output of a mistyped
    // command gets an empty string instead of several hundred lines of usage that it might take
    // for a result.
    EXPECT_EQ(r.out, "") << word;
    // The word is wrapped in std::string because two plain character pointers cannot be added;
    // from there on the whole expression is a string. For "Join" the expected text is "unknown
    // command: Join", a blank line, and then kUsage from its banner to the documentation line. The
    // word is repeated exactly as typed, with no change of case and no quotes around it.
    EXPECT_EQ(r.err, "unknown command: " + std::string(word) + "\n\n" + kUsage) << word;
  }
}

// fleet-update is a built-in word after the operation command line: its
// usage for -h and a flag error, never the "unknown command" text.
TEST(Entry, FleetUpdateWord) {
  // Kept as a local constant because two of the runs below expect it in different places: at the
  // very start for "-h", and between two copies of the error for an unknown flag. The text is
  // matched byte for byte, including the aligned option column and the dash in the title, which is
  // a multi-byte UTF-8 character, so this source file has to stay UTF-8.
  const std::string usage =
      "kelvctl fleet-update — install Kelvra packages on a managed panel, verified\n\n"
      "  --packages <a,b>          the packages to install (required; already installed)\n"
      "  --version <v>             pin every package to this exact version\n"
      "  --channel <c>             the apt suite this panel follows, for freshness\n"
      "  --allow-downgrade         permit a version below this machine's floor\n"
      "  --downgrade-reason <why>  why (required with --allow-downgrade)\n"
      "  --actor <who>             who asked, for the ledger and the log\n\n"
      "Started by kelvra-fleet-apply, as root. Not an API operation.\n";
  // Asking this word for help goes through its own flag parsing and not through the top-level
  // help, so the result has another shape: its own short usage instead of the list of operations.
  Ran help = RunProgram(Kelvctl(), {"kelvctl", "fleet-update", "-h"});
  // The status is 1 and not 0, since the flag parser reports the help request as an error and the
  // word passes that on like any other failure. A script must not use "fleet-update -h" as a probe
  // that is expected to succeed.
  EXPECT_EQ(help.status, 1);
  // Unlike the top-level help, this usage does not go to standard output, so reading it through a
  // pipe means redirecting standard error.
  EXPECT_EQ(help.out, "");
  // The usage comes first and the line with the reason last. That last line has two prefixes:
  // "kelvctl: " is the one seen on the failures of the other words too, and "flag: help requested"
  // is the text of the error itself.
  EXPECT_EQ(help.err, usage + "kelvctl: flag: help requested\n");
  // A flag that the word does not define, with no other argument, so the refusal cannot come from
  // a missing or bad value.
  Ran bad = RunProgram(Kelvctl(), {"kelvctl", "fleet-update", "--bogus"});
  // The wrong flag gives 1 and not 2. The word "fleet-update" itself was recognised, and 2 is what
  // the tests here see when no command could be found.
  EXPECT_EQ(bad.status, 1);
  // The same error is expected twice: once bare, ahead of the usage, and once more after it with
  // the "kelvctl: " prefix. Removing one of the two as a seeming duplicate breaks this check. The
  // flag was typed with two dashes but is reported with one, "-bogus", because the message is
  // built from the flag's name and not from the argument as typed.
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + usage +
                         "kelvctl: flag provided but not defined: -bogus\n");
  // The flags are well formed this time, so parsing succeeds and the run gets as far as checking
  // the values. The package name is a real one from the distribution, which shows that the word
  // accepts names by what they belong to and not by whether they exist.
  Ran other = RunProgram(Kelvctl(), {"kelvctl", "fleet-update", "--packages", "nginx"});
  // A refused value ends with the same status as a refused flag, so the text alone tells the two
  // apart.
  EXPECT_EQ(other.status, 1);
  // An error about a value comes as a single line, without the usage that follows an error about a
  // flag. It carries the word's name after the program's, "kelvctl: fleet-update: ", and quotes
  // the refused name. The exact comparison also proves that nothing else was written to standard
  // error before the refusal.
  EXPECT_EQ(other.err, "kelvctl: fleet-update: \"nginx\" is not a Kelvra package\n");
}

// Checks how the "agent" word answers when its subcommand is missing, unknown or wrongly called.
// All of these end with status 1 and a usage of the agent words. What differs is the opening of
// the message, and that opening is what the test pins.
TEST(Entry, AgentWords) {
  // "agent" alone is a known first word without a subcommand, so the answer comes from the agent's
  // own code and not from the top-level lookup.
  Ran bare = RunProgram(Kelvctl(), {"kelvctl", "agent"});
  // Compare a bare "kelvctl", which gives 2: as soon as the first word is known, a wrong call
  // counts as a failure of that command and gives 1.
  EXPECT_EQ(bare.status, 1);
  // A prefix check is enough here and leaves the rest of the agent usage free to change. It does
  // fix which form is listed first, the join, so reordering that usage breaks this line. The
  // complete error text is streamed to make a mismatch readable.
  EXPECT_TRUE(bare.err.starts_with("kelvctl: usage:\n  kelvctl agent join <ca-host>")) << bare.err;
  // "more" takes the place of the subcommand. The top-level test uses the same word behind an
  // unknown command, where it is not mentioned; here it has to show up in the message.
  Ran unknown = RunProgram(Kelvctl(), {"kelvctl", "agent", "more"});
  // The status does not tell a missing subcommand from an unknown one; both give 1.
  EXPECT_EQ(unknown.status, 1);
  // The message repeats the whole path, "agent more", and not the last word alone. The usage then
  // follows after a blank line, without the "kelvctl: " prefix, which has been spent on the first
  // line. When there is no message to show, as in the bare call above, the prefix stands directly
  // before "usage:".
  EXPECT_TRUE(unknown.err.starts_with("kelvctl: unknown subcommand: agent more\n\nusage:\n")) << unknown.err;
  // Three wrong calls of the join: a token but no host, two hosts with a token, and one host
  // without a token. Together they say that exactly one host and a token are required. The first
  // entry spells out its vector type because the element type of the list is deduced from it; the
  // later entries can then be plain braces, and without a typed one the loop would not compile.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"kelvctl", "agent", "join", "--token", "a.b.c"},
        {"kelvctl", "agent", "join", "h1", "h2", "--token", "a.b.c"}, {"kelvctl", "agent", "join", "h1"}}) {
    // The words are used as they stand, program name included, so a further case needs "kelvctl"
    // as its first element.
    Ran r = RunProgram(Kelvctl(), words);
    // These calls have to be refused on their arguments. If one of the cases were accepted, the
    // run would go on to a real join, so a new entry in the list must be one that is wrong by its
    // form alone.
    EXPECT_EQ(r.status, 1);
    // The three mistakes get the same answer, the usage with no word on what was wrong. The check
    // ends at "usage:" and its newline, so it does not depend on which lines follow. The error
    // text is streamed as the sole hint at which of the three cases failed.
    EXPECT_TRUE(r.err.starts_with("kelvctl: usage:\n")) << r.err;
  }
}

// The join is a built-in word: without a code it fails with its usage, and a
// positional word is refused with it.
TEST(Entry, JoinWords) {
  // The join needs a code, and this call gives neither a code nor any other flag. It has to stop
  // at its arguments, since a real join would provision the machine that runs the tests.
  Ran bare = RunProgram(Kelvctl(), {"kelvctl", "join"});
  // The word "join" is known, so the missing code gives 1 like the agent's wrong calls, and not
  // the 2 of an unknown command.
  EXPECT_EQ(bare.status, 1);
  // The bare join answers with its usage right after the prefix, in the manner of a bare "agent".
  // The check covers the first listed form, the one with the join code, and leaves the others
  // open.
  EXPECT_TRUE(bare.err.starts_with("kelvctl: usage:\n  kelvctl join --code <join-code>")) << bare.err;
  // This call has two things wrong with it: "now" is a positional word, and there is no code
  // either. "--dry-run" is a switch without a value, so "now" is not swallowed as its argument but
  // is left over as a word of its own.
  Ran extra = RunProgram(Kelvctl(), {"kelvctl", "join", "--dry-run", "now"});
  // A dry run that is refused for its arguments is still a failure, so the status is 1 although
  // nothing was going to be installed.
  EXPECT_EQ(extra.status, 1);
  // The complaint is about "now" and not about the missing code, so this fixes the order of the
  // checks: leftover words are looked at before the code is. Swapping the two would give the bare
  // usage of the call above. The word is quoted, and the usage follows after a blank line.
  EXPECT_TRUE(extra.err.starts_with("kelvctl: unexpected argument \"now\"\n\nusage:\n")) << extra.err;
  // With "--dry-run" given, this also shows that the refusal comes before any preflight output:
  // nothing was reported on standard output by the time the command gave up.
  EXPECT_EQ(extra.out, "");
}

// Runs a second program, the test bed, which carries a few operations of its own beside the
// shipped ones. This proves that the usage is produced from what is registered and is not a fixed
// text: two additional operations have to appear at their sorted place, and the rest of the text
// has to stay as it is in the shipped program.
TEST(Entry, UsageListsTheRegisteredOperations) {
  // The program is started as "kelvctl-testbed", yet the expected usage says "kelvctl" throughout.
  // The name shown in the text is therefore fixed and not taken from the name the program was
  // started under.
  Ran r = RunProgram(Testbed(), {"kelvctl-testbed", "help"});
  // The additional operations are valid, so help works as in the shipped program. An invalid one
  // would end in status 3, which the next test brings about.
  EXPECT_EQ(r.status, 0);
  // The exact comparison proves three things at once: the operations stand between the two halves
  // of the shipped list, the long command form is printed in full with a single space before its
  // description, and operations that are not meant to be listed are absent. A shipped operation
  // missing from the test bed would fail here as well.
  EXPECT_EQ(r.out, kTestbedUsage);
  // An unknown word is tried on this program too, since its message contains the usage and has to
  // carry the additional operations along.
  Ran unknown = RunProgram(Testbed(), {"kelvctl-testbed", "nope"});
  // The meaning of the status does not depend on the set of operations: 2 still says that the word
  // was not found.
  EXPECT_EQ(unknown.status, 2);
  // The text after the blank line is the same kTestbedUsage that help printed, so both paths have
  // to build the usage from the same registered operations. If the error path kept a list of its
  // own, the two testbed lines would be missing here.
  EXPECT_EQ(unknown.err, "unknown command: nope\n\n" + kTestbedUsage);
}

// The operations are checked at start-up, before the first word is looked at. With one malformed
// operation registered the program refuses to do anything at all, even print its version, and ends
// with a status of its own, so a programming error in an operation shows on the first run and not
// when somebody happens to call that operation.
TEST(Entry, InvalidRegistryExits3BeforeDispatch) {
  // The three words would otherwise end in three different ways: usage with 0, version with 0, and
  // an unknown command with 2. Getting one and the same result for all of them is the proof that
  // the check runs before the word is interpreted.
  for (const char* word : {"help", "version", "nope"}) {
    // The third argument holds environment settings for the started program. This one makes the
    // test bed register an operation that breaks a rule, so one binary serves both for the valid
    // and for the invalid case.
    Ran r = RunProgram(Testbed(), {"kelvctl-testbed", word}, {"KELVCTL_TESTBED_INVALID=1"});
    // Status 3 is kept apart from 1, a command that failed, and 2, no command found: the caller
    // did nothing wrong, and another command line would not help.
    EXPECT_EQ(r.status, 3) << word;
    // Not even the version is printed, so a caller that reads standard output gets no half-valid
    // answer from a program that is refusing to run.
    EXPECT_EQ(r.out, "") << word;
    // The line names the operation, "testbed.invalid", and then the rule it breaks: an operation
    // called with POST has to be marked as one that changes something. It is the whole of standard
    // error, with no usage behind it, because a list made from a broken registry would be of
    // little use.
    EXPECT_EQ(r.err, "kelvctl: operation registry is invalid: testbed.invalid: POST must set Mutates\n") << word;
  }
  // The shipped program has no such switch.
  Ran shipped = RunProgram(Kelvctl(), {"kelvctl", "version"}, {"KELVCTL_TESTBED_INVALID=1"});
  // The same setting that stops the test bed with status 3 leaves the shipped program at 0. This
  // guards the switch against slipping into the shipped binary, where a stray environment variable
  // could then disable every command.
  EXPECT_EQ(shipped.status, 0);
}

// One binary plays two parts, chosen by the name it is started under. Here the test bed is started
// as a login shell, with the setting that makes its registry invalid. If the operations were
// registered before the name was looked at, this run would end like the previous test, with status
// 3 and the registry message. The leading dash in the name is the Unix convention by which login
// programs mark a login shell.
TEST(Entry, LoginShellNameRegistersNothing) {
  // Under the login shell's name nothing is registered, so even an invalid
  // registry does not show.
  Ran r = RunProgram(Testbed(), {"-kelvra-shell"}, {"KELVCTL_TESTBED_INVALID=1"});
  // The decisive value is "not 3": status 1 is a failure of the shell itself, which shows that the
  // registry check was never reached. Moving the registration ahead of the name check would turn
  // this into 3.
  EXPECT_EQ(r.status, 1);
  // The refused login writes nothing to standard output, neither a usage text nor a greeting.
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // prefix test: it gives 0 when the text begins with "kelvra-shell: " and npos otherwise, even if
  // the words appear later on. The prefix also shows which part answered, as the failures of the
  // commands above begin with "kelvctl: ". The reason after the prefix is left open, and the full
  // text is streamed for the case of a mismatch.
  EXPECT_EQ(r.err.rfind("kelvra-shell: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kelvra::e2e
