// ESLint for the viewer's scripts, run from viewer/: src/ runs in the browser, the *.mjs beside it under
// Node.js while building. Only rules that find faults: ESLint's recommended set (undefined and unused
// names, unreachable code, duplicate keys and cases, assignments to constants, ...) and a few more of that
// kind; nothing about layout or style, which is left as it is.
import js from "@eslint/js";
import globals from "globals";

export default [
  js.configs.recommended,
  {
    files: ["src/**/*.js"],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ["*.mjs"],
    languageOptions: { globals: globals.node },
  },
  {
    rules: {
      // Strings run as code.
      "no-eval": "error",
      "no-implied-eval": "error",
      "no-new-func": "error",
      "no-script-url": "error",
      // Comparisons that convert their operands, or cannot be true.
      eqeqeq: "error",
      "no-self-compare": "error",
      // Values that are made and dropped, or never returned.
      "array-callback-return": "error",
      "no-unused-expressions": "error",
      "no-constructor-return": "error",
      "no-new-wrappers": "error",
      "no-throw-literal": "error",
      "no-unreachable-loop": "error",
      // A catch block may ignore the error it was given.
      "no-unused-vars": ["error", { caughtErrors: "none" }],
      // The pages find and replace control characters in names and values on purpose.
      "no-control-regex": "off",
    },
  },
];
