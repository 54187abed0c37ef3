// The page's declarations of the back end's records against what the back end sends:
// records.json is written from the back end's field lists (and checked against them by
// its own test), one "member: type" line per member in the order they go out.
import ts from "typescript";
import { describe, expect, test } from "vitest";

const here = (rel: string) => decodeURIComponent(new URL(rel, import.meta.url).pathname);
const srcDir = here("../src/");
const recordsFile = here("./records.json");

// Records the back end keeps to itself: the page never receives them.
const BACKEND_ONLY = ["UpdateManifest"];

interface Declaration {
  file: string;
  members: string[];
}

function read(path: string): string {
  const text = ts.sys.readFile(path);
  if (text === undefined) throw new Error(`cannot read ${path}`);
  return text;
}

const printer = ts.createPrinter({ removeComments: true });

function memberLine(m: ts.TypeElement, sf: ts.SourceFile): string {
  if (!ts.isPropertySignature(m) || !m.type) return m.getText(sf);
  const name = ts.isIdentifier(m.name) ? m.name.text : m.name.getText(sf);
  const type = printer.printNode(ts.EmitHint.Unspecified, m.type, sf);
  return `${name}${m.questionToken ? "?" : ""}: ${type}`;
}

/** Every exported interface in the page's sources, by name. */
function pageInterfaces(): Map<string, Declaration[]> {
  const found = new Map<string, Declaration[]>();
  for (const file of ts.sys.readDirectory(srcDir, [".ts"])) {
    const sf = ts.createSourceFile(file, read(file), ts.ScriptTarget.Latest, true);
    for (const st of sf.statements) {
      if (!ts.isInterfaceDeclaration(st)) continue;
      if (!st.modifiers?.some((m) => m.kind === ts.SyntaxKind.ExportKeyword)) continue;
      const members = st.members.map((m) => memberLine(m, sf));
      for (const h of st.heritageClauses ?? []) members.unshift(h.getText(sf));
      const list = found.get(st.name.text) ?? [];
      list.push({ file: file.slice(srcDir.length), members });
      found.set(st.name.text, list);
    }
  }
  return found;
}

const records: Record<string, string[]> = JSON.parse(read(recordsFile));
const declared = pageInterfaces();
const onPage = Object.keys(records).filter((r) => !BACKEND_ONLY.includes(r));

describe("the page's record declarations", () => {
  test("the back end's list is read and the page declares records", () => {
    expect(onPage.length).toBeGreaterThan(20);
    expect(records.Status).toContain("general: GeneralStatus");
    expect(declared.get("Status")).toBeDefined();
  });

  test.each(onPage)("%s is declared once, with the members the back end sends, in order", (name) => {
    const decls = declared.get(name) ?? [];
    expect(decls.map((d) => d.file), `${name} is declared in`).toHaveLength(1);
    expect(decls[0].members, `${name} in src/${decls[0].file}`).toEqual(records[name]);
  });

  test("a record kept by the back end is still one and has no page declaration", () => {
    for (const name of BACKEND_ONLY) {
      expect(records[name], name).toBeDefined();
      expect(declared.get(name), name).toBeUndefined();
    }
  });
});
