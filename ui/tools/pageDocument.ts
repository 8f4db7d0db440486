// Puts the built document in its order: the style sheet link and the main
// module after the root element, both with an empty crossorigin attribute,
// and no preload links.
import type { Plugin } from 'vite';

export function pageDocumentOrder(): Plugin {
  return {
    name: 'zoq-page-document-order',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const tags: string[] = [];
        let out = html.replace(/\s*<link rel="modulepreload"[^>]*>/g, '');
        out = out.replace(/\s*<link rel="stylesheet"[^>]*>/g, (m) => {
          tags.push(m.trim().replace(/ crossorigin(="[^"]*")?/, '').replace(/>$/, ' crossorigin="">'));
          return '';
        });
        out = out.replace(/\s*<script type="module"[^>]*><\/script>/g, (m) => {
          tags.push(m.trim().replace(/ crossorigin(="[^"]*")?/, '').replace(/^<script /, '<script crossorigin="" '));
          return '';
        });
        const scripts = tags.filter((t) => t.startsWith('<script'));
        const links = tags.filter((t) => t.startsWith('<link'));
        return out.replace('<div id="root"></div>', ['<div id="root"></div>', ...links, ...scripts].join('\n    '));
      },
    },
  };
}

/** Adds a module that runs before the main module (test builds only). */
export function moduleBeforeMain(src: string): Plugin {
  return {
    name: 'zoq-module-before-main',
    transformIndexHtml: {
      order: 'pre',
      handler: (html) => html.replace('<script type="module" src="/src/main.tsx">', `<script type="module" src="${src}"></script>\n    <script type="module" src="/src/main.tsx">`),
    },
  };
}
