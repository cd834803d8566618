/* A no-op message catalogue for the Windows cross build of GLib, which is
 * built without translations but still links against libintl. It mirrors
 * what GNU libintl's header does on Windows: LC_MESSAGES, the setlocale
 * redirection and format_arg attributes (GLib builds with
 * -Werror=format-nonliteral, which checks translated format strings). */
#ifndef AGENT_LIBINTL_STUB_H
#define AGENT_LIBINTL_STUB_H

#include <locale.h>

#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define AGENT_INTL_FORMAT_ARG(n) __attribute__((__format_arg__(n)))

char *gettext(const char *msgid) AGENT_INTL_FORMAT_ARG(1);
char *dgettext(const char *domain, const char *msgid) AGENT_INTL_FORMAT_ARG(2);
char *dcgettext(const char *domain, const char *msgid, int category) AGENT_INTL_FORMAT_ARG(2);
char *ngettext(const char *msgid, const char *plural, unsigned long n) AGENT_INTL_FORMAT_ARG(1)
    AGENT_INTL_FORMAT_ARG(2);
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n)
    AGENT_INTL_FORMAT_ARG(2) AGENT_INTL_FORMAT_ARG(3);
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category)
    AGENT_INTL_FORMAT_ARG(2) AGENT_INTL_FORMAT_ARG(3);
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dirname);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
char *libintl_setlocale(int category, const char *locale);

#ifndef AGENT_LIBINTL_NO_REDIRECT
#undef setlocale
#define setlocale libintl_setlocale
#endif

#ifdef __cplusplus
}
#endif

#endif
