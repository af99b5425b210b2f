/*
 * Turns GraphQL text into the document tree that the executor walks, and can print types and
 * values back as text. The Lexer hands out one token at a time, and the Parser is a recursive
 * descent over it that looks at the current token alone to choose a rule. Functions return false
 * at the first error, with the message kept in error_, and each caller passes that false straight
 * up until the public entry turns it into a Failure. Document size and nesting depth are both
 * limited, the latter because the rules call themselves.
 */
#include "graphql.h"

#include <cstdint>

namespace tev::sandbox::graphql {
namespace {

// No rule below accepts Amp or Pipe. Having tokens for them means the parser can say what it
// expected in their place, instead of the lexer rejecting the character.
enum class Tok {
  End, Bang, Dollar, Amp, ParenL, ParenR, Spread, Colon, Equals, At,
  BracketL, BracketR, BraceL, BraceR, Pipe, Name, Int, Float, String,
};

// Line and column count from 1 and mark where the token starts. For strings, text holds the
// decoded content without quotes.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  int line = 1, column = 1;
};

// Words a token for "found ..." in error messages. The content of a string is left out, since it
// may be long; punctuation shows itself through the default case.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::End: return "<EOF>";
    case Tok::Name: return "Name \"" + t.text + "\"";
    case Tok::Int: return "Int \"" + t.text + "\"";
    case Tok::Float: return "Float \"" + t.text + "\"";
    case Tok::String: return "String";
    default: return "\"" + t.text + "\"";
  }
}

// Spelled out as ASCII ranges so that the result does not depend on the locale.
bool IsNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes one code point as one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 gives C3
// and 0x80 | 0x29 gives A9. Surrogates must not be passed in; quotedString combines or refuses
// them beforehand.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Common indentation removed, blank first and last lines dropped.
std::string BlockStringValue(const std::string& raw) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Runs one step past the last character so that the final line, which has no break after it, is
  // stored too.
  for (size_t i = 0; i <= raw.size(); i++) {
    if (i == raw.size() || raw[i] == '\n' || raw[i] == '\r') {
      lines.push_back(raw.substr(start, i - start));
      // A carriage return followed by a line feed is one break, so the second character is
      // skipped.
      if (i + 1 < raw.size() && raw[i] == '\r' && raw[i + 1] == '\n') i++;
      start = i + 1;
    }
  }
  size_t common = std::string::npos;
  // Starts at the second line, because the first begins right after the opening quotes and its
  // indentation says nothing. Lines with only blanks are ignored too. With lines indented by 4 and
  // 6, common is 4 and the second keeps 2 spaces.
  for (size_t i = 1; i < lines.size(); i++) {
    size_t indent = lines[i].find_first_not_of(" \t");
    if (indent != std::string::npos && indent < common) common = indent;
  }
  // A blank line can be shorter than the common indentation, hence the smaller of the two lengths.
  if (common != std::string::npos)
    for (size_t i = 1; i < lines.size(); i++) lines[i].erase(0, std::min(common, lines[i].size()));
  auto blank = [](const std::string& l) { return l.find_first_not_of(" \t") == std::string::npos; };
  while (!lines.empty() && blank(lines.front())) lines.erase(lines.begin());
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  // Lines are joined with a plain line feed, whichever kind of break the source used.
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

class Lexer {
 public:
  // Keeps a view of the source, which must outlive the lexer. Tokens copy their text, so what is
  // built from them does not depend on it.
  explicit Lexer(std::string_view src) : src_(src) {}

  // Reads the next token; false with error_ set on a lexical error.
  bool Next(Token& t) {
    // Must come before the position is taken, so that line and column belong to the token and not
    // to the space before it.
    skipIgnored();
    t = Token{};
    t.line = line_;
    // Columns count bytes, so a character stored as several bytes moves the column by more than
    // one.
    t.column = static_cast<int>(pos_ - lineStart_) + 1;
    // The end of the source is a normal token rather than an error, and asking again gives it
    // again.
    if (pos_ >= src_.size()) return true;
    char c = src_[pos_];
    auto single = [&](Tok k) {
      t.kind = k;
      t.text = std::string(1, c);
      pos_++;
      return true;
    };
    switch (c) {
      case '!': return single(Tok::Bang);
      case '$': return single(Tok::Dollar);
      case '&': return single(Tok::Amp);
      case '(': return single(Tok::ParenL);
      case ')': return single(Tok::ParenR);
      case ':': return single(Tok::Colon);
      case '=': return single(Tok::Equals);
      case '@': return single(Tok::At);
      case '[': return single(Tok::BracketL);
      case ']': return single(Tok::BracketR);
      case '{': return single(Tok::BraceL);
      case '}': return single(Tok::BraceR);
      case '|': return single(Tok::Pipe);
      case '.':
        // A substring is cut short at the end of the source, so this comparison needs no length
        // check of its own.
        if (src_.substr(pos_, 3) == "...") {
          t.kind = Tok::Spread;
          t.text = "...";
          pos_ += 3;
          return true;
        }
        return fail(t, "Unexpected character \".\"");
      case '"':
        // The three quotes are tested first; otherwise a block string would be read as an empty
        // string followed by another string.
        return src_.substr(pos_, 3) == "\"\"\"" ? blockString(t) : quotedString(t);
      default:
        break;
    }
    if (IsNameStart(c)) {
      size_t start = pos_;
      while (pos_ < src_.size() && IsNameChar(src_[pos_])) pos_++;
      t.kind = Tok::Name;
      t.text = std::string(src_.substr(start, pos_ - start));
      return true;
    }
    if (c == '-' || IsDigit(c)) return number(t);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(t, "Unexpected control character (code " + std::to_string(static_cast<int>(c)) + ")");
    return fail(t, "Unexpected character \"" + std::string(1, c) + "\"");
  }

  const std::string& error() const { return error_; }

 private:
  // Reports the start of the token, so an unterminated string is located at its opening quote
  // rather than at the end of the source.
  bool fail(const Token& t, const std::string& what) {
    error_ = "Syntax Error: " + what + " (line " + std::to_string(t.line) + ", column " +
             std::to_string(t.column) + ")";
    return false;
  }

  // Call this after pos_ has moved past the break, since the new line is taken to start at pos_.
  void newline() {
    line_++;
    lineStart_ = pos_;
  }

  void skipIgnored() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      // Commas are treated as blanks, so the parser does not see them and lists may be written
      // with or without them.
      if (c == ' ' || c == '\t' || c == ',') {
        pos_++;
      } else if (c == '\n') {
        pos_++;
        newline();
      } else if (c == '\r') {
        pos_++;
        if (pos_ < src_.size() && src_[pos_] == '\n') pos_++;
        newline();
      } else if (src_.substr(pos_, 3) == "\xEF\xBB\xBF") {
        pos_ += 3;
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') pos_++;
      } else {
        break;
      }
    }
  }

  // Reads an optional minus, a whole part without leading zeros, then an optional fraction and
  // exponent. Either of the last two makes the token a Float, so 1e3 is a Float although its value
  // is whole.
  bool number(Token& t) {
    size_t start = pos_;
    bool isFloat = false;
    if (src_[pos_] == '-') pos_++;
    if (pos_ < src_.size() && src_[pos_] == '0') {
      pos_++;
      if (pos_ < src_.size() && IsDigit(src_[pos_])) return fail(t, "Invalid number, unexpected digit after 0");
    } else if (pos_ < src_.size() && IsDigit(src_[pos_])) {
      while (pos_ < src_.size() && IsDigit(src_[pos_])) pos_++;
    } else {
      return fail(t, "Invalid number, expected digit after \"-\"");
    }
    if (pos_ < src_.size() && src_[pos_] == '.') {
      isFloat = true;
      pos_++;
      if (pos_ >= src_.size() || !IsDigit(src_[pos_])) return fail(t, "Invalid number, expected digit after \".\"");
      while (pos_ < src_.size() && IsDigit(src_[pos_])) pos_++;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      isFloat = true;
      pos_++;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) pos_++;
      if (pos_ >= src_.size() || !IsDigit(src_[pos_])) return fail(t, "Invalid number, expected digit in exponent");
      while (pos_ < src_.size() && IsDigit(src_[pos_])) pos_++;
    }
    // Without this check 12abc would split into the number 12 and the name abc, and 1.2.3 would
    // fail later with a less helpful message.
    if (pos_ < src_.size() && (IsNameStart(src_[pos_]) || src_[pos_] == '.'))
      return fail(t, "Invalid number, unexpected \"" + std::string(1, src_[pos_]) + "\" after it");
    t.kind = isFloat ? Tok::Float : Tok::Int;
    // The number stays as text; the executor converts it once it knows which type is expected.
    t.text = std::string(src_.substr(start, pos_ - start));
    return true;
  }

  // Reads exactly four hex digits, and moves pos_ forward only when all four are valid.
  bool hex4(uint32_t& out) {
    if (pos_ + 4 > src_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; i++) {
      char c = src_[pos_ + i];
      out <<= 4;
      if (IsDigit(c)) out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    pos_ += 4;
    return true;
  }

  bool quotedString(Token& t) {
    pos_++;
    std::string out;
    while (true) {
      // A quoted string must end on its own line; only block strings may span several.
      if (pos_ >= src_.size() || src_[pos_] == '\n' || src_[pos_] == '\r') return fail(t, "Unterminated string");
      char c = src_[pos_];
      if (c == '"') {
        pos_++;
        break;
      }
      // A tab is the one control character allowed unescaped. Bytes of 0x80 and above pass
      // unchanged, so UTF-8 text is kept as it is.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return fail(t, "Invalid character within string");
      if (c != '\\') {
        out.push_back(c);
        pos_++;
        continue;
      }
      pos_++;
      if (pos_ >= src_.size()) return fail(t, "Unterminated string");
      char e = src_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return fail(t, "Invalid Unicode escape sequence");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (src_.substr(pos_, 2) != "\\u") return fail(t, "Invalid Unicode escape sequence (lone surrogate)");
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return fail(t, "Invalid Unicode escape sequence (lone surrogate)");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(t, "Invalid Unicode escape sequence (lone surrogate)");
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return fail(t, "Invalid character escape sequence \"\\" + std::string(1, e) + "\"");
      }
    }
    t.kind = Tok::String;
    t.text = std::move(out);
    return true;
  }

  bool blockString(Token& t) {
    pos_ += 3;
    std::string raw;
    while (true) {
      if (pos_ >= src_.size()) return fail(t, "Unterminated block string");
      if (src_.substr(pos_, 3) == "\"\"\"") {
        pos_ += 3;
        break;
      }
      // The only escape in a block string. Taking all four characters at once keeps these quotes
      // from ending the string; any other backslash is kept literally.
      if (src_.substr(pos_, 4) == "\\\"\"\"") {
        raw += "\"\"\"";
        pos_ += 4;
        continue;
      }
      char c = src_[pos_++];
      raw.push_back(c);
      // Lines are counted here as well, so tokens after a multi-line string report the right
      // position. For a carriage return with a line feed the count waits for the second character.
      if (c == '\n' || (c == '\r' && (pos_ >= src_.size() || src_[pos_] != '\n'))) newline();
    }
    t.kind = Tok::String;
    // The indentation is worked out on the whole text, so this has to wait until the closing
    // quotes.
    t.text = BlockStringValue(raw);
    return true;
  }

  std::string_view src_;
  size_t pos_ = 0;
  size_t lineStart_ = 0;
  int line_ = 1;
  std::string error_;
};

class Parser {
 public:
  explicit Parser(std::string_view src) : lexer_(src) {}

  Outcome<graphql::Document> ParseDocument() {
    graphql::Document doc;
    if (!advance()) return Failure{error_};
    // Gives the executor its guarantee that a parsed document holds at least one operation.
    if (tok_.kind == Tok::End) return Failure{"Syntax Error: the document holds no operation"};
    while (tok_.kind != Tok::End) {
      Operation op;
      if (!operation(op)) return Failure{error_};
      doc.operations.push_back(std::move(op));
    }
    return doc;
  }

  Outcome<TypeRef> TypeOnly() {
    TypeRef t;
    if (!advance() || !type(t, 0)) return Failure{error_};
    // Text left over after a complete type is an error, so "Int Int" is refused.
    if (tok_.kind != Tok::End) {
      unexpected("end of type");
      return Failure{error_};
    }
    return t;
  }

 private:
  // Overwrites tok_, so whatever is needed from the current token must be copied before this call.
  bool advance() {
    if (!lexer_.Next(tok_)) {
      error_ = lexer_.error();
      return false;
    }
    return true;
  }

  // Adds the position of the current token and returns false, so a rule can report and leave in
  // one statement.
  bool fail(const std::string& what) {
    error_ = what + " (line " + std::to_string(tok_.line) + ", column " + std::to_string(tok_.column) + ")";
    return false;
  }

  bool unexpected(const std::string& expected) {
    return fail("Syntax Error: Expected " + expected + ", found " + Describe(tok_));
  }

  bool expect(Tok kind, const std::string& what) {
    if (tok_.kind != kind) return unexpected(what);
    return advance();
  }

  // Keywords are ordinary Name tokens, so a field or argument may be called query or type without
  // special treatment.
  bool name(std::string& out) {
    if (tok_.kind != Tok::Name) return unexpected("Name");
    out = tok_.text;
    return advance();
  }

  // Each rule that can call itself checks its depth on entry, which bounds the recursion and so
  // the stack it uses. A depth equal to the limit is still accepted.
  bool deeper(int depth) {
    if (depth > kMaxDepth) return fail("Document is nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)");
    return true;
  }

  // Called where a directive or fragment could appear, so that the client reads a clear reason
  // rather than a general syntax error.
  bool rejectUnsupported() {
    if (tok_.kind == Tok::At)
      return fail("Directives are not supported by this server; remove the @ annotations");
    if (tok_.kind == Tok::Spread)
      return fail("Fragments are not supported by this server; write the fields out inline");
    return true;
  }

  bool operation(Operation& op) {
    // The short form that starts with a brace has no keyword, name or variables.
    if (tok_.kind == Tok::BraceL) return selectionSet(op.selections, 1);
    if (tok_.kind != Tok::Name) return unexpected("an operation (query, mutation or \"{\")");
    if (tok_.text == "fragment")
      return fail("Fragments are not supported by this server; write the fields out inline");
    if (tok_.text == "query") op.type = OperationType::Query;
    else if (tok_.text == "mutation") op.type = OperationType::Mutation;
    else if (tok_.text == "subscription") op.type = OperationType::Subscription;
    else return fail("Syntax Error: Unexpected Name \"" + tok_.text + "\"; expected query, mutation or \"{\"");
    if (!advance()) return false;
    if (tok_.kind == Tok::Name && !name(op.name)) return false;
    if (tok_.kind == Tok::ParenL && !variableDefinitions(op.variables)) return false;
    if (!rejectUnsupported()) return false;
    return selectionSet(op.selections, 1);
  }

  bool variableDefinitions(std::vector<VariableDefinition>& out) {
    if (!advance()) return false;
    // Empty parentheses are a syntax error; an operation without variables leaves them out.
    if (tok_.kind == Tok::ParenR) return unexpected("a variable definition");
    while (tok_.kind != Tok::ParenR) {
      VariableDefinition def;
      if (!expect(Tok::Dollar, "\"$\"") || !name(def.name) || !expect(Tok::Colon, "\":\"") || !type(def.type, 0))
        return false;
      if (tok_.kind == Tok::Equals) {
        Value v;
        // Passing true forbids variables inside the default value, nested ones included.
        if (!advance() || !value(v, true, 0)) return false;
        def.defaultValue = std::move(v);
      }
      if (!rejectUnsupported()) return false;
      out.push_back(std::move(def));
    }
    return advance();
  }

  // In [Int!]! the inner call takes Int and the first mark, while the second mark, after the
  // bracket, is applied to the list itself.
  bool type(TypeRef& out, int depth) {
    if (!deeper(depth)) return false;
    if (tok_.kind == Tok::BracketL) {
      auto item = std::make_shared<TypeRef>();
      if (!advance() || !type(*item, depth + 1) || !expect(Tok::BracketR, "\"]\"")) return false;
      out.item = std::move(item);
    } else if (!name(out.name)) {
      return false;
    }
    if (tok_.kind == Tok::Bang) {
      out.nonNull = true;
      return advance();
    }
    return true;
  }

  bool selectionSet(std::vector<Field>& out, int depth) {
    if (!deeper(depth)) return false;
    if (!expect(Tok::BraceL, "\"{\"")) return false;
    if (tok_.kind == Tok::BraceR) return unexpected("a field");
    // A missing closing brace cannot loop forever: at the end of the source, field finds no name
    // and fails.
    while (tok_.kind != Tok::BraceR) {
      if (!rejectUnsupported()) return false;
      Field f;
      if (!field(f, depth)) return false;
      out.push_back(std::move(f));
    }
    return advance();
  }

  bool field(Field& f, int depth) {
    // Taken before the name is read, because reading it already moves to the next token. For a
    // field with an alias this is the position of the alias.
    f.line = tok_.line;
    f.column = tok_.column;
    if (!name(f.name)) return false;
    // Only the colon shows that the name just read was an alias. In "a: task" the first read gives
    // a, which moves to alias, and the second gives task.
    if (tok_.kind == Tok::Colon) {
      f.alias = std::move(f.name);
      if (!advance() || !name(f.name)) return false;
    }
    if (tok_.kind == Tok::ParenL) {
      if (!advance()) return false;
      if (tok_.kind == Tok::ParenR) return unexpected("an argument");
      while (tok_.kind != Tok::ParenR) {
        Argument a;
        // Values continue from the field's depth, so nested lists and objects in arguments share
        // one limit with the selections around them.
        if (!name(a.name) || !expect(Tok::Colon, "\":\"") || !value(a.value, false, depth)) return false;
        f.arguments.push_back(std::move(a));
      }
      if (!advance()) return false;
    }
    if (!rejectUnsupported()) return false;
    if (tok_.kind == Tok::BraceL) return selectionSet(f.selections, depth + 1);
    return true;
  }

  bool value(Value& v, bool constant, int depth) {
    if (!deeper(depth)) return false;
    switch (tok_.kind) {
      case Tok::Dollar:
        if (constant) return fail("Syntax Error: a default value cannot use a variable");
        v.kind = Value::Kind::Variable;
        return advance() && name(v.text);
      case Tok::Int:
        v.kind = Value::Kind::Int;
        v.text = tok_.text;
        return advance();
      case Tok::Float:
        v.kind = Value::Kind::Float;
        v.text = tok_.text;
        return advance();
      case Tok::String:
        v.kind = Value::Kind::String;
        v.text = tok_.text;
        return advance();
      case Tok::Name:
        // These words arrive as names, so true, false and null must be picked out before the rest
        // is taken as an enum value.
        if (tok_.text == "true" || tok_.text == "false") {
          v.kind = Value::Kind::Boolean;
          v.boolean = tok_.text == "true";
        } else if (tok_.text == "null") {
          v.kind = Value::Kind::Null;
        } else {
          v.kind = Value::Kind::Enum;
          v.text = tok_.text;
        }
        return advance();
      case Tok::BracketL:
        v.kind = Value::Kind::List;
        if (!advance()) return false;
        // Unlike selections and argument lists, a list or object value may be empty.
        while (tok_.kind != Tok::BracketR) {
          Value item;
          if (!value(item, constant, depth + 1)) return false;
          v.list.push_back(std::move(item));
        }
        return advance();
      case Tok::BraceL:
        v.kind = Value::Kind::Object;
        if (!advance()) return false;
        while (tok_.kind != Tok::BraceR) {
          std::string key;
          Value item;
          if (!name(key) || !expect(Tok::Colon, "\":\"") || !value(item, constant, depth + 1)) return false;
          // Repeated keys are kept in order here; the executor is the one that refuses them.
          v.object.push_back(ObjectField{std::move(key), std::move(item)});
        }
        return advance();
      default:
        return unexpected("a value");
    }
  }

  Lexer lexer_;
  Token tok_;
  std::string error_;
};

}  // namespace

// Clears the outermost mark only, so [Int!]! becomes [Int!]. It works on a copy and leaves the
// original as it was.
TypeRef TypeRef::Nullable() const {
  TypeRef t = *this;
  t.nonNull = false;
  return t;
}

std::string TypeRef::ToString() const {
  std::string s = item ? "[" + item->ToString() + "]" : name;
  if (nonNull) s += "!";
  return s;
}

Outcome<Document> Parse(std::string_view source) {
  // Checked before any parsing, so an oversized document costs no more than this comparison.
  if (source.size() > kMaxDocumentBytes)
    return Failure{"Document is too large (more than " + std::to_string(kMaxDocumentBytes) + " bytes)"};
  return Parser(source).ParseDocument();
}

Outcome<TypeRef> ParseType(std::string_view source) { return Parser(source).TypeOnly(); }

// Used in error messages and also to decide whether two uses of a field have equal arguments, so
// values that differ must not print alike.
std::string Print(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Variable: return "$" + value.text;
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Enum: return value.text;
    // Quoting and escaping keeps the string "1" distinct from the number 1, and the string "null"
    // from null.
    case Value::Kind::String: return Dump(Json(value.text));
    case Value::Kind::Boolean: return value.boolean ? "true" : "false";
    case Value::Kind::List: {
      std::string s = "[";
      for (size_t i = 0; i < value.list.size(); i++) s += (i ? ", " : "") + Print(value.list[i]);
      return s + "]";
    }
    case Value::Kind::Object: {
      std::string s = "{";
      for (size_t i = 0; i < value.object.size(); i++)
        s += (i ? ", " : "") + value.object[i].name + ": " + Print(value.object[i].value);
      return s + "}";
    }
  }
  return "";
}

const char* OperationName(OperationType type) {
  switch (type) {
    case OperationType::Query: return "query";
    case OperationType::Mutation: return "mutation";
    case OperationType::Subscription: return "subscription";
  }
  return "";
}

}  // namespace tev::sandbox::graphql
