// Adds `html` to the page after it loaded, once in a plain container and once inside an
// editable rich-text area; returns [late, rich]: the element with id "late" and "rich".
export async function insertLaterAndInEditor(document, makeHtml) {
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const later = document.createElement('div');
  later.innerHTML = makeHtml('late');
  document.body.append(later);
  const editor = document.createElement('div');
  editor.setAttribute('contenteditable', 'true');
  document.body.append(editor);
  await settle();
  editor.innerHTML = makeHtml('rich');
  await settle();
  return [document.getElementById('late'), document.getElementById('rich')];
}
