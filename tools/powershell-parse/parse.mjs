// Parses a PowerShell script with the tree-sitter PowerShell grammar and fails (exit 1) when
// the tree holds an error or missing node, naming where. Run with the grammar installed by
// scripts/setup-deps (NODE_PATH is not read for ES modules: the folder is the first argument).
//   node parse.mjs <node-deps folder> <script file>
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const [deps, file] = process.argv.slice(2);
if (!deps || !file) {
  console.error('usage: node parse.mjs <node-deps folder> <script file>');
  process.exit(64);
}
const load = createRequire(path.join(path.resolve(deps), 'package.json'));
const Parser = (await import(load.resolve('tree-sitter'))).default;
const PowerShell = (await import(load.resolve('tree-sitter-powershell'))).default;
const parser = new Parser();
parser.setLanguage(PowerShell);
const tree = parser.parse(readFileSync(file, 'utf8'));
const faults = [];
const visit = (node) => {
  if (node.isError || node.isMissing) faults.push(`${node.type} at ${node.startPosition.row + 1}:${node.startPosition.column + 1}`);
  for (const child of node.children) visit(child);
};
visit(tree.rootNode);
if (faults.length > 0 || tree.rootNode.hasError) {
  console.error(`syntax errors: ${faults.join(', ') || 'in the tree'}`);
  process.exit(1);
}
console.log('parsed without syntax errors');
