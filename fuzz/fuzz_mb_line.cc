// Fuzz target: the desktop tool's handling of one log line, down to the box command it
// would run. Whatever the line holds, the command must be exactly the fixed words with
// the text and title quoted so that the shell, and then zenity's markup, give back the
// text as it was, except that what is not UTF-8 shows as U+FFFD, so that zenity
// accepts it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KelvoOrviskMessBox00.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& cmd) {
  fprintf(stderr, "box command fuzz: %s\n%s\n", what, cmd.c_str());
  abort();
}

// Reads one shell word made of '...' pieces and \' at pos; returns what the shell makes
// of it.
std::string ShellWord(const std::string& cmd, size_t* pos) {
  std::string out;
  while (*pos < cmd.size() && cmd[*pos] != ' ') {
    if (cmd[*pos] == '\'') {
      size_t end = cmd.find('\'', *pos + 1);
      if (end == std::string::npos) Fault("unterminated quote", cmd);
      out += cmd.substr(*pos + 1, end - *pos - 1);
      *pos = end + 1;
    } else if (cmd.compare(*pos, 2, "\\'") == 0) {
      out += '\'';
      *pos += 2;
    } else {
      Fault("unquoted character in a word", cmd);
    }
  }
  return out;
}

// What zenity shows for a --text value: entities and backslash escapes undone.
std::string ZenityText(const std::string& text, const std::string& cmd) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      static const char* const kEntities[][2] = {
          {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#xFFFD;", "\xEF\xBF\xBD"}};
      bool known = false;
      for (const auto& e : kEntities) {
        if (text.compare(i, strlen(e[0]), e[0]) == 0) {
          out += e[1];
          i += strlen(e[0]) - 1;
          known = true;
          break;
        }
      }
      if (!known) Fault("bare & in the text", cmd);
    } else if (text[i] == '<' || text[i] == '>') {
      Fault("bare markup character in the text", cmd);
    } else if (text[i] == '\\') {
      if (i + 1 >= text.size() || text[i + 1] != '\\') Fault("lone backslash in the text", cmd);
      out += '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether bytes (2 to 4 of them) are the start of some well-formed UTF-8 sequence: the
// sequence completed with the lowest or the highest continuation bytes is decoded by
// its code point and checked against the limits of its length.
bool StartsWellFormed(const std::string& bytes) {
  const unsigned char lead = bytes[0];
  const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (n == 1 || lead > 0xF7 || bytes.size() > n) return false;
  for (unsigned char fill : {0x80, 0xBF}) {
    std::string whole = bytes;
    whole.resize(n, static_cast<char>(fill));
    unsigned long cp = lead & (0x7F >> n);
    bool ok = true;
    for (size_t i = 1; i < n; ++i) {
      const unsigned char c = whole[i];
      ok = ok && (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    static const unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) return true;
  }
  return false;
}

// The text as it should be shown: each longest run of bytes that starts a well-formed
// sequence without completing it, and each byte that starts none, becomes U+FFFD.
std::string Repaired(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t run = 1;
    while (i + run < text.size() && run < 4 && StartsWellFormed(text.substr(i, run + 1))) ++run;
    const unsigned char lead = text[i];
    const size_t want = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0x80 || (run == want && StartsWellFormed(text.substr(i, run)))) {
      out += text.substr(i, run);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += run;
  }
  return out;
}

void CheckCommand(const char* message, int kind) {
  char cmd[MB_COMMAND_SIZE];
  if (iBuildBoxCommand(message, MB_TITLE, kind, 1, cmd, sizeof(cmd)) != 1)
    Fault("a message of a record did not fit the command", message);
  std::string c = cmd;
  const std::string head = kind == MB_BOX_ERROR ? "zenity --error --text=" : "zenity --info --text=";
  if (c.compare(0, head.size(), head) != 0) Fault("wrong command head", c);
  size_t pos = head.size();
  std::string text = ZenityText(ShellWord(c, &pos), c);
  if (c.compare(pos, 9, " --title=") != 0) Fault("no title after the text", c);
  pos += 9;
  std::string title = ShellWord(c, &pos);
  if (pos != c.size()) Fault("trailing characters", c);
  if (text != Repaired(message)) Fault("text not shown as it was", c);
  if (title != MB_TITLE) Fault("title not shown as it was", c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The tool reads lines of at most 511 bytes that end at the first NUL.
  char line[MB_LINE_SIZE] = {};
  memcpy(line, data, size < MB_LINE_SIZE - 1 ? size : MB_LINE_SIZE - 1);

  static const char* const kAddrs[] = {"127.0.0.1", "127.0.0.12", "10.1.1.1"};
  giIpCnt = 3;
  for (int i = 0; i < giIpCnt; ++i) {
    memset(&stMsgInfo[i], 0, sizeof(stMsgInfo[i]));
    snprintf(stMsgInfo[i].cIpAddr, sizeof(stMsgInfo[i].cIpAddr), "%s", kAddrs[i]);
  }
  char last[MB_LINE_SIZE] = {};
  vGiveLine(line, last, 1);
  if (strcmp(last, line) != 0) abort();
  for (int i = 0; i < giIpCnt; ++i) {
    const MSGINFO& msg = stMsgInfo[i];
    if (strnlen(msg.cMessage, sizeof(msg.cMessage)) >= sizeof(msg.cMessage)) abort();
    if (msg.iDispFlg) CheckCommand(msg.cMessage, msg.iBoxKind);
  }
  // Any text at all, not only what a record yields.
  CheckCommand(line, MB_BOX_INFO);
  return 0;
}
