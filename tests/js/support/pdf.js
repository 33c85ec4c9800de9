'use strict';
// Small PDF files made on the spot for the attachment preview tests.

/**
 * A PDF of `pages` US Letter pages, each showing one line of text in large
 * type (the page number follows it when there is more than one page), with a
 * correct cross-reference table.
 */
function pdfWithText(text, pages = 1, { script } = {}) {
  // `script`: a document-level JavaScript run on opening by readers that run scripts.
  const action = script ? ` /OpenAction << /S /JavaScript /JS (${script}) >>` : '';
  const objects = [`<< /Type /Catalog /Pages 2 0 R${action} >>`, null, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  const kids = [];
  for (let i = 1; i <= pages; i++) {
    const line = pages > 1 ? `${text} ${i}` : text;
    const stream = `BT /F1 36 Tf 72 700 Td (${line}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents ${objects.length + 2} 0 R /Resources << /Font << /F1 3 0 R >> >> >>`);
    kids.push(`${objects.length} 0 R`);
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages} >>`;
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`
    + offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')
    + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

/** Starts like a PDF (so the back end types it application/pdf) and is nothing a reader can open. */
const BROKEN_PDF = Buffer.from('%PDF-1.7\n%\xe2\xe3\xcf\xd3\nthis is no document at all\n', 'latin1');

module.exports = { pdfWithText, BROKEN_PDF };
