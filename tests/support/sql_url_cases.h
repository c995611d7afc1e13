/*
 * Pairs raw SQL statements and URLs with the text expected once their literals or matching parts
 * are masked. sqlCases and urlCases each build their table on the first call and hand every caller
 * the same read-only rows. A SQL row needs only its input, while a URL row also carries the filter
 * configuration it is judged under. Both functions are inline, so several sources of one program
 * can include the header and still share the tables.
 */
#pragma once

// The tables of the SQL cleaner and URL filter tests. The unit tests check
// each row; the random-input driver starts its corpus from them.

#include <string>
#include <vector>

namespace zent {
namespace testing {

struct SqlCase {
  const char* what;
  std::string statement;
  // The whole expected text rather than a list of masked spots, so a row also pins what must stay:
  // names, signs, blanks and non-ASCII bytes. Everything outside the marks is in lower case.
  std::string cleaned;
};

// The function-local static is initialized once, even when threads race to the first call, and the
// returned reference stays valid until static destruction.
inline const std::vector<SqlCase>& sqlCases() {
  static const std::vector<SqlCase> cases = {
      // Statement kinds and where masking applies.
      {"select", "SELECT * FROM users WHERE id = 5 AND name = 'bob'",
       "select * from users where id = ? and name = ?"},
      {"select having", "SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 10",
       "select a, count(*) from t group by a having count(*) > ?"},
      {"select without stop word", "SELECT 1 FROM dual", "select ? from dual"},
      {"insert", "INSERT INTO t (a, b) VALUES (1, 'x')", "insert into t (a, b) values (?, ?)"},
      {"update", "UPDATE t SET a = 1 WHERE b = 2", "update t set a = ? where b = ?"},
      {"delete with sign", "DELETE FROM t WHERE a = -3", "delete from t where a = -?"},
      {"call", "{call proc(1, 'a')}", "{call proc(?, ?)}"},
      {"call with result", "{? = call f(2)}", "{? = call f(?)}"},
      {"ddl create", "CREATE TABLE t (a INT DEFAULT 1)", "create table t (a int default ?)"},
      {"ddl drop", "DROP TABLE t1", "drop table t1"},
      {"ddl alter", "ALTER TABLE t ADD c VARCHAR(20) DEFAULT 'x'", "alter table t add c varchar(?) default ?"},
      {"other", "SHOW TABLES", "show tables"},
      {"empty", "", ""},
      // Quoted texts.
      {"adjacent quoted texts", "SELECT a FROM t WHERE x = 'it''s'", "select a from t where x = ??"},
      {"escaped single quote", "SELECT a FROM t WHERE x = 'it\\'s'", "select a from t where x = ?"},
      {"double quotes, escaped", "SELECT a FROM t WHERE x = \"say \\\"hi\\\"\" AND y = 2",
       "select a from t where x = ? and y = ?"},
      {"quote kinds nest", "SELECT a FROM t WHERE x = 'a\"b' AND y = \"c'd\"", "select a from t where x = ? and y = ?"},
      {"unterminated quote", "SELECT a FROM t WHERE x = 'abc AND y = 2", "select a from t where x = ?"},
      {"quote after backslash passes", "SELECT a FROM t WHERE x = \\'5", "select a from t where x = \\'?"},
      {"stop word inside a quote", "select 'where' from t where a = 1", "select ? from t where a = ?"},
      {"quote glued to words", "SELECT a FROM t WHERE x='v'AND y=3", "select a from t where x=?and y=?"},
      // Numbers and their look-alikes.
      {"numbers", "SELECT a FROM t WHERE a = 5 OR a = 1.5 OR a = .5 OR a = 5. OR a = 1.e5 OR a = 00",
       "select a from t where a = ? or a = ? or a = ? or a = ? or a = ? or a = ?"},
      {"exponent and booleans", "SELECT a FROM t WHERE flag = TRUE AND n = 1e5 AND m = 1e",
       "select a from t where flag = ? and n = ? and m = 1e"},
      {"signed exponent", "SELECT a FROM t WHERE n = 1E-5 AND m = 2e+3", "select a from t where n = 1e-? and m = 2e+?"},
      {"words nan inf infinity", "SELECT a FROM t WHERE a = NaN OR a = INF OR a = Infinity OR a = infinit",
       "select a from t where a = ? or a = ? or a = ? or a = infinit"},
      {"not numbers", "SELECT a FROM t WHERE a = 0x10 OR a = 1.5.5 OR a = 1e5e5 OR a = 5d OR a = . OR a = .e5",
       "select a from t where a = 0x10 or a = 1.5.5 or a = 1e5e5 or a = 5d or a = . or a = .e5"},
      {"booleans whole only", "SELECT a FROM t WHERE b = False OR c = trueish",
       "select a from t where b = ? or c = trueish"},
      {"names with digits and dots", "SELECT t1.col2, s.t FROM s.t WHERE col2 = 3 AND x.y1 = t2.z",
       "select t1.col2, s.t from s.t where col2 = ? and x.y1 = t2.z"},
      {"blanks and bytes pass", "SELECT\ta\r\nFROM t WHERE b=1 -- \xc3\x84",
       "select\ta\r\nfrom t where b=? -- \xc3\x84"},
      // Literals outside the filtering part never survive.
      {"ddl with password", "CREATE USER bob IDENTIFIED BY 'S3cret!'", "create user bob identified by ?"},
      {"alter with password", "ALTER USER bob PASSWORD \"S3cret\"", "alter user bob password ?"},
      {"set without table", "SET PASSWORD = 'abc123'", "set password = ?"},
      {"grant", "GRANT ALL ON db.* TO 'u'@'h' IDENTIFIED BY 'pw'", "grant all on db.* to ?@? identified by ?"},
      {"exec", "EXEC sp_setpw 'secret', 42", "exec sp_setpw ?, ?"},
      {"select list literal", "SELECT 'ssn-123' AS x, 42, col FROM t", "select ? as x, ?, col from t"},
      {"join before where", "SELECT a FROM t JOIN u ON u.k = 'abc' AND u.n = 7 WHERE t.z = 1",
       "select a from t join u on u.k = ? and u.n = ? where t.z = ?"},
      {"insert select", "INSERT INTO t SELECT 'x', 5 FROM u", "insert into t select ?, ? from u"},
      {"update set before where", "UPDATE t SET pw = 'p' WHERE id = 1", "update t set pw = ? where id = ?"},
  };
  return cases;
}

// URL filter cases: the configuration of the set, the URL, and the result.
struct UrlCase {
  const char* what;
  std::string configuration;
  std::string url;
  // When no filter matches the path, the query is expected unchanged too: /users/me/orders?sid=abc
  // keeps its sid value because "me" fails the digits pattern.
  std::string filtered;
};

inline const std::vector<UrlCase>& urlCases() {
  // Declared ahead of the table because the rows copy it while the table is being built. The raw
  // string lets the JSON quotes stand unescaped.
  static const std::string kDigits =
      R"({"urlFilters":[{"delimiter":"/","segment":"2","matchPattern":"^[0-9]+$","paramPattern":"sid"}]})";
  // Segments count from 1 after any leading delimiters, so 1234 is segment 2 of both users/1234/
  // and ///users/1234. Several positions are joined with the whole delimiter string before
  // matching: with "/-" and "1,3", /a-b/c splits at either character into a, b and c, and a/-c is
  // matched. A missing position joins as empty, so "1,5" on /a gives a/, but "3" alone on /a/b
  // matches nothing, even with ^$. In a query, text from a second = on is dropped: x=b=c becomes
  // x=b.
  static const std::vector<UrlCase> cases = {
      {"segment and parameter", kDigits, "/users/1234/orders?sid=abc&page=2", "/users/****/orders?sid=****&page=2"},
      {"no match", kDigits, "/users/me/orders?sid=abc", "/users/me/orders?sid=abc"},
      {"outer slashes", kDigits, "users/1234/", "users/****"},
      {"leading slashes", kDigits, "///users/1234", "/users/****"},
      {"second question mark", kDigits, "/u/1?sid=a?sid=b", "/u/****?sid=****"},
      {"a=b=c and a==b", kDigits, "/u/1?sid=b=c&x=b=c&y==b", "/u/****?sid=****&x=b&y="},
      {"parameter without =", kDigits, "/u/1?flag&&sid=x&", "/u/****?flag&&sid=****&"},
      {"empty query", kDigits, "/u/1?", "/u/****"},
      {"empty segment counts", R"({"urlFilters":[{"segment":"2","matchPattern":"^$"}]})", "a//b", "a/****/b"},
      {"path shorter than positions", R"({"urlFilters":[{"segment":"1,5","matchPattern":"^a/$"}]})", "/a",
       "/****"},
      {"position past the path alone", R"({"urlFilters":[{"segment":"3","matchPattern":"^$"}]})", "/a/b",
       "/a/b"},
      {"positions unordered", R"({"urlFilters":[{"segment":"2,1","matchPattern":"b/a"}]})", "/a/b/c",
       "/a/****/c"},
      {"multi-character delimiter",
       R"({"urlFilters":[{"delimiter":"/-","segment":"1,3","matchPattern":"^a/-c$","paramPattern":"^k$"}]})",
       "/a-b/c?k=v&kk=w", "/****-b/****?k=****&kk=w"},
      {"delimiter without slash", R"({"urlFilters":[{"delimiter":";","segment":"2","matchPattern":"."}]})",
       "/x/y;z;w", "/x/y;****;w"},
      {"first matching filter wins",
       R"({"urlFilters":[{"segment":"1","matchPattern":"^v1$"},{"segment":"2","matchPattern":""}]})", "/v2/a",
       "/v2/****"},
      {"empty url", R"({"urlFilters":[{"segment":"1","matchPattern":""}]})", "", "****"},
      {"only a query", R"({"urlFilters":[{"segment":"1","matchPattern":"","paramPattern":"^p$"}]})", "?p=1",
       "****?p=****"},
  };
  return cases;
}

}  // namespace testing
}  // namespace zent
