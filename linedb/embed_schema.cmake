# Writes OUTPUT, a C++ file that holds the schema files as strings:
#   cmake -DOUTPUT=schema_text.cpp -DSQLITE=sqlite.sql -DPOSTGRES=postgresql.sql -P embed_schema.cmake
set(text "// Made by embed_schema.cmake from linedb/schema/; edit those files.\n#include \"line_store.h\"\n\nnamespace linedb {\n\nnamespace {\n")
foreach(pair "kSqlite;${SQLITE}" "kPostgres;${POSTGRES}")
    list(GET pair 0 name)
    list(GET pair 1 file)
    file(READ "${file}" content)
    string(APPEND text "const char ${name}Schema[] = R\"vtlsql(${content})vtlsql\";\n")
endforeach()
string(APPEND text "}  // namespace\n\nconst char *schemaText(Engine engine) {\n    return engine == Engine::kSqlite ? kSqliteSchema : kPostgresSchema;\n}\n\n}  // namespace linedb\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
